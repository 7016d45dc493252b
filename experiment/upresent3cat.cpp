#include "experiment/upresent3cat.h"

#include "ui/answerkeys.h"
#include "ui/labsettings.h"
#include "ui/dialogs.h"
#include "ui/errors.h"
#include "ui/forms.h"
#include "ui/inputguard.h"
#include "render/plots.h"

#include <QCoreApplication>
#include <QDir>
#include <QCloseEvent>
#include <QFile>
#include <QFileInfo>
#include <QEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLocale>
#include <QScreen>
#include <QTimer>

#include <optional>

namespace {

const QString kTitle = QStringLiteral("Bayesian Adaptive Method for 3 Alternative Forced Choice Task");
const QString kCredit = QStringLiteral("  (program by the line-length lab)");
const QString kCalculating = QStringLiteral("I am calculating");
const QString kEnded = QStringLiteral("The Experiment Ended");
const QString kChoiceFailed = QStringLiteral(
    "\n\nThe answer is recorded, but the next stimulus could not be chosen. Click \"Ready\" to try again.");

// How long a window manager gets to apply the maximised state before the
// window takes the screen's available area itself.
constexpr int kMaximiseGraceMs = 300;

} // namespace

TFPresent::TFPresent(std::unique_ptr<psi::ExperimentSession> session, const psi::Clock& clock, QWidget* parent)
    : QWidget(parent, Qt::Window),
      session_(std::move(session)),
      clock_(clock),
      ownChooser_(std::make_unique<psi::QtFileChooser>(this)),
      ownPrompt_(std::make_unique<psi::QtUserPrompt>(this))
{
    SaveDialog1 = ownChooser_.get();
    prompt_ = ownPrompt_.get();

    setObjectName(QStringLiteral("FPresent"));
    setWindowTitle(QStringLiteral("Experiment"));
    // Only the main window's closing ends the program.
    setAttribute(Qt::WA_QuitOnClose, false);
    // Design: outer size 696 x 480 at (192, 107), i.e. this client area
    // inside the frame of the design system.  The first activation replaces it.
    move(192, 107);
    resize(688, 446);
    setFont(psi::designFont());

    auto image = [this](const char* name, QRect r) {
        auto* w = new psi::ImageArea(this);
        w->setObjectName(QLatin1String(name));
        w->setGeometry(r);
        return w;
    };
    // Created in stacking order: Image2..Image4 above Image1, buttons above all.
    Image1 = image("Image1", QRect(168, 16, 361, 345));
    Image2 = image("Image2", QRect(432, 264, 185, 161));
    Image3 = image("Image3", QRect(40, 200, 105, 105));
    Image4 = image("Image4", QRect(240, 232, 105, 105));

    auto button = [this](const char* name, const QString& text, QRect r) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(QLatin1String(name));
        b->setGeometry(r);
        return b;
    };
    ReadyButton = button("ReadyButton", QStringLiteral("Ready"), QRect(344, 152, 75, 25));
    St1Button = button("St1Button", QStringLiteral("St.1 > St.2"), QRect(72, 392, 89, 25));
    St2Button = button("St2Button", QStringLiteral("St.1 < St.2"), QRect(72, 360, 89, 25));
    CloseButton = button("CloseButton", QStringLiteral("Close"), QRect(592, 24, 75, 25));
    StEButton = button("StEButton", QStringLiteral("St.1 = St.2"), QRect(72, 328, 89, 25));
    setTabOrder(ReadyButton, St1Button);
    setTabOrder(St1Button, St2Button);
    setTabOrder(St2Button, CloseButton);
    setTabOrder(CloseButton, StEButton);
    for (QPushButton* b : {ReadyButton, St1Button, St2Button, CloseButton, StEButton})
        psi::setUpFormButton(b);
    // The answer buttons never take the keyboard focus: a key press cannot
    // give an answer by accident.
    for (QPushButton* b : {St1Button, St2Button, StEButton})
        b->setFocusPolicy(Qt::NoFocus);

    auto connectHandler = [this](QPushButton* b, void (TFPresent::*handler)()) {
        connect(b, &QPushButton::clicked, this, [this, handler] { psi::guarded([&] { (this->*handler)(); }); });
    };
    connectHandler(ReadyButton, &TFPresent::ReadyButtonClick);
    connectHandler(St1Button, &TFPresent::St1ButtonClick);
    connectHandler(St2Button, &TFPresent::St2ButtonClick);
    connectHandler(StEButton, &TFPresent::StEButtonClick);
    connectHandler(CloseButton, &TFPresent::CloseButtonClick);

    // Keys that answer like the buttons, when the procedure names them:
    // watched before any widget gets them (the focus may be anywhere).
    if (const auto& names = session_->procedure().answerKeys) {
        for (std::size_t i = 0; i < answerKeys_.size(); ++i)
            answerKeys_[i] = psi::KeyOfName(QString::fromStdString((*names)[i])).value_or(0);
        qApp->installEventFilter(this);
    }
}

TFPresent::~TFPresent()
{
    qApp->removeEventFilter(this);
}

bool TFPresent::eventFilter(QObject* watched, QEvent* e)
{
    if (e->type() != QEvent::KeyPress || !isActiveWindow())
        return QWidget::eventFilter(watched, e);
    const auto* press = static_cast<QKeyEvent*>(e);
    // "St.1 > St.2", "St.1 = St.2", "St.1 < St.2".
    constexpr int kAnswers[] = {-1, 0, 1};
    for (std::size_t i = 0; i < answerKeys_.size(); ++i) {
        if (answerKeys_[i] != 0 && press->key() == answerKeys_[i]) {
            // A key held down repeats: only its first press answers, and
            // only while the answer buttons are shown.
            if (!press->isAutoRepeat() && answersOpen_ && St1Button->isVisible())
                CheckResponse(kAnswers[i]);
            return true;
        }
    }
    return QWidget::eventFilter(watched, e);
}

void TFPresent::setFileChooser(psi::FileChooser* chooser)
{
    SaveDialog1 = chooser ? chooser : ownChooser_.get();
}

void TFPresent::setUserPrompt(psi::UserPrompt* prompt)
{
    prompt_ = prompt ? prompt : ownPrompt_.get();
}

QString TFPresent::dataFilePath() const
{
    return QFile::decodeName(session_->DataPath().c_str());
}

bool TFPresent::event(QEvent* e)
{
    // Sent before the window is mapped: the observer never sees the design
    // geometry.
    if (e->type() == QEvent::Show && !e->spontaneous() && Activated == 0)
        placeForFirstShow();
    const bool handled = QWidget::event(e);
    // Until the first activation has laid the window out for good, it
    // follows each change of its size (a window manager maximising it), so
    // that no picture of a stale layout reaches the screen.
    if (e->type() == QEvent::Resize && followSize_)
        LayOut();
    psi::onFormActivation(this, e, [this] { FormActivate(); });
    return handled;
}

// ---------------------------------------------------------------------------
// Layout and start

psi::DisplayInfo psi::displayInfoOf(const QScreen* s)
{
    DisplayInfo display;
    if (s) {
        display.widthPx = s->geometry().width();
        display.heightPx = s->geometry().height();
        display.logicalDpi = s->logicalDotsPerInch();
        display.reportedWidthMm = s->physicalSize().width();
        display.reportedHeightMm = s->physicalSize().height();
        display.refreshHz = s->refreshRate();
    }
    return display;
}

void TFPresent::FormActivate()
{
    // Later activations (the observer coming back to this window) do nothing.
    if (Activated != 0)
        return;
    Activated = 1;
    maximise();
    ForcedRepaint();
    setWindowTitle(kTitle + kCredit);
    LayOut();
    followSize_ = false;
    StartExperiment();
}

// Over the screen's available area and laid out before the window first
// appears, so that its first picture is already the laid-out window.  The
// first activation then maximises it (a window manager may change the size
// once more) and lays it out again for the size it has.
void TFPresent::placeForFirstShow()
{
    followSize_ = true;
    setGeometry(screen()->availableGeometry());
    LayOut();
}

void TFPresent::maximise()
{
    // Placed before it was shown, and no window manager has changed that.
    if (frameGeometry() == screen()->availableGeometry())
        return;
    const QSize before = size();
    setWindowState(windowState() | Qt::WindowMaximized);
    if (isVisible()) {
        // A window manager applies the request later; wait for its resize,
        // but for no user input.
        QEventLoop loop;
        QTimer::singleShot(kMaximiseGraceMs, &loop, &QEventLoop::quit);
        struct ResizeWatch : QObject {
            QEventLoop* loop;
            bool eventFilter(QObject*, QEvent* e) override
            {
                if (e->type() == QEvent::Resize)
                    loop->quit();
                return false;
            }
        } watch;
        watch.loop = &loop;
        installEventFilter(&watch);
        if (size() == before)
            loop.exec(QEventLoop::ExcludeUserInputEvents);
        removeEventFilter(&watch);
    }
    // Without a window manager (a bare X server) nobody honours the request:
    // take the screen's available area directly.
    if (size() == before)
        setGeometry(screen()->availableGeometry());
}

void TFPresent::LayOut()
{
    CloseButton->hide();
    const psi::ExperimentLayout l = psi::layoutFor(size(), ReadyButton->size(), St1Button->size());

    Image1->setGeometry(l.image1);
    XCenter = l.xCenter;
    YLineH = l.yLineH;
    YLineL = l.yLineL;
    ClearImage1();

    Image2->setGeometry(l.image2);
    Image2->canvas().framedClear();
    Image3->setGeometry(l.image3);
    Image3->canvas().framedClear();
    Image4->hide();
    Image4->setGeometry(l.image4);
    Image4->canvas().framedClear();

    ReadyButton->hide();
    ReadyButton->move(l.ready);
    St1Button->hide();
    St1Button->move(l.st1);
    StEButton->hide();
    StEButton->move(l.stE);
    St2Button->hide();
    St2Button->move(l.st2);
    CloseButton->hide();
    CloseButton->move(l.close);
    ForcedRepaint();
}

void TFPresent::StartExperiment()
{
    CalculationNotice();
    if (!startSession())  // a resumed session goes on where it stopped
        return;
    if (session_->Finished()) {
        // Interrupted after its last answer, before the results were saved.
        endOfExperiment();
        return;
    }
    showTrial();
}

// The screen of the run's current trial: counter, both plots, the labels of
// the line positions, and "Ready".
void TFPresent::showTrial()
{
    TrialCounter();
    ShowPrior();
    ShowPrior2();
    MarkLH();
    showReady();
}

// The session starts on the display the window is on: the series order is
// shuffled, both engines choose their first stimulus, and the trial data
// file is created.  Whether it runs: a display that cannot show its lines
// (GO has asked, but the window may have come out narrower) closes the
// window with nothing started.
bool TFPresent::startSession()
{
    if (session_->Started())
        return true;
    psi::DisplayInfo display = psi::displayInfoOf(screen());
    display.areaWidthPx = Image1->width();
    try {
        if (const auto error = session_->Start(display))
            prompt_->showError(QStringLiteral("The trial data file could not be created: %1\n\nThe experiment "
                                              "goes on; its answers will be saved only in the results file at the end.")
                                   .arg(psi::printable(QString::fromLocal8Bit(error->c_str()))));
    } catch (const psi::StimulusError& e) {
        prompt_->showError(QStringLiteral("The procedure \"%1\" cannot run on this display: %2.\n\nNothing was "
                                          "started.")
                               .arg(psi::printable(QString::fromStdString(session_->procedure().name)),
                                    psi::printable(QString::fromStdString(e.what()))));
        QTimer::singleShot(0, this, &QWidget::close);
        return false;
    }
    return true;
}

void TFPresent::showReady()
{
    // Clicks and keys made while the window was busy must not start a trial.
    psi::discardPendingInput();
    readyOffered_ = true;
    ReadyButton->show();
    ReadyButton->setFocus();
}

// ---------------------------------------------------------------------------
// Drawing

void TFPresent::ForcedRepaint()
{
    repaint();
}

void TFPresent::ClearImage1()
{
    psi::Canvas& c = Image1->canvas();
    c.setPenColor(Qt::white);
    c.setBrushColor(Qt::white);
    c.rectangle(0, 0, Image1->width(), Image1->height());
    ForcedRepaint();
}

namespace {

// A bar of Len - 1 columns (the second corner is exclusive) in rows y-1, y.
// LinesDoNotFit (formats) places it the same way.
void drawLine(psi::Canvas& c, int xCenter, int y, int len)
{
    c.setPenColor(Qt::black);
    c.setBrushColor(Qt::black);
    const int x1 = xCenter - len / 2;
    const int x2 = x1 + len - 1;
    c.rectangle(x1, y - 1, x2, y + 1);
}

} // namespace

void TFPresent::DrawLineL(int Len, int Shift)
{
    drawLine(Image1->canvas(), XCenter + Shift, YLineL, Len);
    ForcedRepaint();
}

void TFPresent::DrawLineH(int Len, int Shift)
{
    drawLine(Image1->canvas(), XCenter + Shift, YLineH, Len);
    ForcedRepaint();
}

void TFPresent::MarkLH()
{
    psi::Canvas& c = Image1->canvas();
    c.setFontHeight(ReadyButton->height());
    c.setBrushColor(Qt::white);
    const QString l = QStringLiteral("St.1");
    const QString h = QStringLiteral("St.2");
    c.textOut(XCenter - c.textWidth(l) / 2, YLineL, l);
    c.textOut(XCenter - c.textWidth(h) / 2, YLineH, h);
    ForcedRepaint();
}

void TFPresent::CalculationNotice()
{
    psi::Canvas& c = Image1->canvas();
    c.setFontSize(24);
    c.setFontColor(Qt::black);
    c.textOut((Image1->width() - c.textWidth(kCalculating)) / 2, Image1->height() / 2, kCalculating);
    ForcedRepaint();
}

// Image1 cleared, with `text` in its top left corner (15 points, black).
void TFPresent::showCornerText(const QString& text)
{
    ClearImage1();
    psi::Canvas& c = Image1->canvas();
    c.setFontSize(15);
    c.setFontColor(Qt::black);
    c.textOut(0, 0, text);
}

void TFPresent::TrialCounter()
{
    showCornerText(QStringLiteral("%1/%2").arg(session_->TrialNo()).arg(session_->Trials()));
    ForcedRepaint();
}

// The posterior plots during the trials, unless the procedure hides them
// from the observer (the end screen shows them always).
bool TFPresent::plotsShown() const
{
    return session_->procedure().observerSeesPosterior || session_->Finished();
}

void TFPresent::ShowPrior()
{
    Image2->setVisible(plotsShown());
    if (!plotsShown())
        return;
    psi::DrawPosteriorPlot(Image2->canvas(), session_->Psi1().Posterior().data(), session_->Psi1().design());
    ForcedRepaint();
}

void TFPresent::ShowPrior2()
{
    Image3->setVisible(plotsShown());
    if (!plotsShown())
        return;
    psi::DrawPosteriorPlot(Image3->canvas(), session_->Psi2().Posterior().data(), session_->Psi2().design());
    ForcedRepaint();
}

// ---------------------------------------------------------------------------
// Trial

psi::Real TFPresent::MsOfDay() const
{
    // A monotonic reading, not the wall clock: pauses across midnight or a
    // change of the system time last exactly their duration.
    return clock_.nowMs();
}

psi::Real TFPresent::WaitMs(psi::Real Ms)
{
    return psi::WaitMs(clock_, Ms);
}

void TFPresent::ReadyButtonClick()
{
    // Only a "Ready" the cycle offers starts a trial: none after the 80th
    // answer, none while a trial runs.
    if (!readyOffered_)
        return;
    readyOffered_ = false;
    if (session_->state() == psi::ExperimentRun::State::ChoicePending) {
        // The choice after the last answer failed: try it again first.
        ReadyButton->hide();
        CalculationNotice();
        chooseNextAndOfferReady();
        return;
    }
    ReadyButton->hide();
    Image2->hide();
    Image3->hide();
    ClearImage1();
    const psi::Procedure::Timing& pause = session_->procedure().timingMs;
    WaitMs(pause.blankBefore);
    DrawLineL(session_->StandardPx(), session_->JitterPx());
    // Each line is on the screen from the forced repaint that showed it to
    // the one that clears it, i.e. for the pause between them.
    standardMs_ = WaitMs(pause.standard);
    ClearImage1();
    WaitMs(pause.gap);
    DrawLineH(session_->ComparisonPx(), session_->JitterPx());
    comparisonMs_ = WaitMs(pause.comparison);
    ClearImage1();
    // The answer time counts from the end of the last pause.
    psi::WaitMs(clock_, pause.blankAfter, &answersShownAt_);
    // Clicks and keys made while the lines were shown wait in the queue and
    // would hit the answer buttons that appear now: drop them first.
    psi::discardPendingInput();
    answersOpen_ = true;
    St1Button->show();
    StEButton->show();
    St2Button->show();
}

void TFPresent::St2ButtonClick()
{
    CheckResponse(1);
}

void TFPresent::StEButtonClick()
{
    CheckResponse(0);
}

void TFPresent::St1ButtonClick()
{
    CheckResponse(-1);
}

// The answer goes to the session, which records it and puts it on disk
// before anything else happens.
void TFPresent::CheckResponse(int answer)
{
    if (!answersOpen_)
        return;
    answersOpen_ = false;
    St1Button->hide();
    StEButton->hide();
    St2Button->hide();
    psi::TrialTimes times;
    times.responseMs = static_cast<double>(MsOfDay() - answersShownAt_);
    times.standardMs = static_cast<double>(standardMs_);
    times.comparisonMs = static_cast<double>(comparisonMs_);
    std::string writeError;
    const psi::AnsweredTrial answered = session_->Answer(answer, times, &writeError);
    if (!writeError.empty())
        // Said once until the rows catch up.  The answers stay in the
        // engines for the results file.
        prompt_->showError(QStringLiteral("The answer of trial %1 could not be written to the trial data "
                                          "file: %2\n\nThe experiment goes on. The rows not written are "
                                          "tried again at each answer and when the results are saved; the "
                                          "results file holds every answer.")
                               .arg(answered.trial)
                               .arg(psi::printable(QString::fromLocal8Bit(writeError.c_str()))));
    if (session_->Finished()) {
        endOfExperiment();
        return;
    }
    ClearImage1();
    Image2->canvas().framedClear();
    Image2->setVisible(plotsShown());
    Image3->canvas().framedClear();
    Image3->setVisible(plotsShown());
    ForcedRepaint();
    CalculationNotice();
    chooseNextAndOfferReady();
}

// The engine of the answered series chooses its next stimulus; then the
// counter of the next trial, both plots, the labels and "Ready".  If the
// choice fails, the error is shown and "Ready" comes back on the same trial:
// its click tries the choice again (the run keeps the choice pending).  The
// answer stays recorded, and on disk, either way.
void TFPresent::chooseNextAndOfferReady()
{
    std::optional<QString> failure;
    try {
        session_->ChooseNext();
    } catch (const std::exception& e) {
        failure = psi::errorMessage(e);
    } catch (...) {
        failure = QStringLiteral("Unknown error");
    }
    if (failure) {
        ClearImage1();
        psi::reportError(*failure + kChoiceFailed);
        showReady();
        return;
    }
    showTrial();
}

// ---------------------------------------------------------------------------
// End of the experiment

void TFPresent::endOfExperiment()
{
    showCornerText(kEnded);
    if (session_->EndedByRule()) {
        // Below the notice, smaller: why the session ended before its last
        // trial.
        psi::Canvas& c = Image1->canvas();
        const int below = c.textHeight();
        c.setFontSize(12);
        c.textOut(0, below,
                  QStringLiteral("The session ended %1.").arg(QString::fromStdString(session_->EndDescription())));
    }

    Image2->canvas().framedClear();
    Image2->show();
    ForcedRepaint();
    ShowPrior();
    Image3->canvas().framedClear();
    Image3->show();
    ForcedRepaint();
    ShowPrior2();

    ShowImage4();
    emit ended();
    SaveResults();
    CloseButton->show();
}

void TFPresent::ShowImage4()
{
    Image4->show();
    psi::Canvas& c = Image4->canvas();
    c.setFontSize(12);
    c.textOut(0, 0, kCalculating);
    ForcedRepaint();
    const psi::TFinalEstimates est = session_->FinalEstimates();
    const QLocale locale;
    const QString unit = QString::fromLatin1(psi::LengthUnitWord(session_->procedure()));
    psi::DrawSummaryPlot(c, est, locale, static_cast<int>(session_->procedure().standard), unit);
    psi::DrawAxisEndLabels(Image1->canvas(), Image4->geometry(), locale, session_->Psi1().design(), unit);
}

void TFPresent::SaveResults()
{
    // Returns when saved or when the experimenter confirmed discarding.
    QString question = QString::fromLatin1(psi::kDiscardQuestion);
    if (!dataFilePath().isEmpty())
        // The name on a line of its own: a long path must not wrap mid-name.
        question += QStringLiteral("\n\nThe trial data file will be deleted too:\n%1")
                        .arg(psi::printable(dataFilePath()));
    // The dialog opens in the folder last used for results, with a name
    // that says whose session it was and when.
    QString folder = psi::LastResultsFolder();
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        folder = QDir::currentPath();
    const QString name =
        psi::SuggestedResultsName(QString::fromStdString(session_->Participant()),
                                  QString::fromStdString(session_->SessionLabel()),
                                  QString::fromStdString(session_->StartedAt()));
    QString savedPath;
    const bool saved = psi::SaveResults(*SaveDialog1, *prompt_, session_->Records1(), session_->Records2(),
                                        QLocale(), question, QDir(folder).filePath(name), &savedPath,
                                        session_->Psi1().design());
    if (saved)
        psi::RememberResultsFolder(QFileInfo(savedPath).absolutePath());
    closeSession(saved, savedPath);
}

void TFPresent::closeSession(bool saved, const QString& resultsPath)
{
    const QString dataPath = dataFilePath();
    const QString folder = dataPath.isEmpty() ? QString() : psi::printable(QFileInfo(dataPath).absolutePath());
    const QString results = QFileInfo(resultsPath).absoluteFilePath();
    try {
        if (saved)
            session_->MarkComplete(QFile::encodeName(results).toStdString());
        else
            session_->Discard();
    } catch (const std::exception& e) {
        const QString reason = psi::printable(QString::fromLocal8Bit(e.what()));
        if (saved) {
            // The next start finds the session unfinished; told where the
            // results are, it offers to mark it complete.
            const bool remembered = psi::RememberSavedResults(dataPath, results);
            prompt_->showError(QStringLiteral("The results are saved in %1, but the trial data in the folder %2 "
                                              "could not be marked as complete: %3\n\n%4")
                                   .arg(psi::printable(results), folder, reason,
                                        remembered ? QStringLiteral("The next start of psi3 offers to mark it "
                                                                    "complete; nothing is lost.")
                                                   : QStringLiteral("The next start of psi3 offers it as "
                                                                    "unfinished: save its results there once "
                                                                    "more; nothing is lost.")));
        } else
            prompt_->showError(QStringLiteral("The trial data in the folder %1 could not be deleted: %2")
                                   .arg(folder, reason));
    }
}

void TFPresent::closeEvent(QCloseEvent* e)
{
    QWidget::closeEvent(e);
    if (!e->isAccepted())
        return;
    // Left before the first answer: the session layer removes what holds
    // nothing.
    psi::guarded([this] { session_->Leave(); });
    emit closedByUser();
}

void TFPresent::CloseButtonClick()
{
    emit closeRequested();
}

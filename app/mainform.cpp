/*
 * Runs the main window, from which the experiment is started or resumed. GO and a resumed session
 * both go through openExperiment, which prepares the probabilities, creates the two engines,
 * replays recorded answers if there are any, and opens the experiment window on top of them. That
 * window and the run refer to the engines, so they have to be destroyed first. The setters for
 * clock, data directory, prompt and window setup act on the next experiment opened, so call them
 * beforehand. Closing this window quits the program.
 */
#include "mainform.h"

#include "errors.h"
#include "forms.h"
#include "model.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QFile>

#include <algorithm>

TMainForm::TMainForm(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(QStringLiteral("Main Form"));
    // Design: client area 545 x 269 at (192, 107).
    move(192, 107);
    resize(545, 269);
    setFont(psi::designFont());

    // Declaration order is the tab order: "Close" first, so it has the
    // keyboard focus when the window opens.
    CloseButton = new QPushButton(QStringLiteral("Close"), this);
    CloseButton->setObjectName(QStringLiteral("CloseButton"));
    CloseButton->setGeometry(304, 136, 75, 25);
    GOButton = new QPushButton(QStringLiteral("GO"), this);
    GOButton->setObjectName(QStringLiteral("GOButton"));
    GOButton->setGeometry(144, 136, 75, 25);
    Memo1 = new QPlainTextEdit(this);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setGeometry(56, 24, 433, 89);
    Memo1->setPlainText(QStringLiteral("Memo1"));
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTabOrder(CloseButton, GOButton);
    setTabOrder(GOButton, Memo1);
    psi::setUpFormButton(CloseButton);
    psi::setUpFormButton(GOButton);

    // sessionPrompt_ only points at the prompt in use; ownPrompt_ keeps the default one alive for
    // setSessionPrompt to return to.
    ownPrompt_ = std::make_unique<psi::QtUserPrompt>(this);
    sessionPrompt_ = ownPrompt_.get();

    // The clicks run inside psi::guarded, which wraps the whole handler.
    connect(CloseButton, &QPushButton::clicked, this, [this] { psi::guarded([this] { CloseButtonClick(); }); });
    connect(GOButton, &QPushButton::clicked, this, [this] { psi::guarded([this] { GOButtonClick(); }); });
}

// The experiment window goes before the engines it refers to.
TMainForm::~TMainForm()
{
    FPresent.reset();
}

// The function is called for each experiment window after its data directory and any resumed run
// are set, and before it is shown.
void TMainForm::setPresentSetup(std::function<void(TFPresent&)> setup)
{
    presentSetup_ = std::move(setup);
}

// Null selects the steady clock again. Only the pointer is kept, so the caller's clock must
// outlive its use here and in the experiment window.
void TMainForm::setClock(const psi::Clock* clock)
{
    clock_ = clock ? clock : &steadyClock_;
}

void TMainForm::setDataDir(const QString& dir)
{
    dataDir_ = dir;
}

// The prompt is not owned and must stay alive while it is set; null goes back to the window's own.
void TMainForm::setSessionPrompt(psi::SessionPrompt* prompt)
{
    sessionPrompt_ = prompt ? prompt : ownPrompt_.get();
}

QString TMainForm::creditLine()
{
    return QStringLiteral("Psi3Cat: line-length discrimination with a Bayesian adaptive method");
}

bool TMainForm::event(QEvent* e)
{
    const bool handled = QWidget::event(e);
    psi::onFormActivation(this, e, [this] { FormActivate(); });
    return handled;
}

void TMainForm::closeEvent(QCloseEvent* e)
{
    // The base class goes first because the test below reads whether the event is still accepted.
    QWidget::closeEvent(e);
    // The main window's closing ends the program, whatever else is open.
    if (e->isAccepted())
        QCoreApplication::quit();
}

// Clears the memo before filling it, so a repeated call leaves the same four lines.
void TMainForm::FormActivate()
{
    setWindowTitle(creditLine());
    Memo1->clear();
    Memo1->appendPlainText(QStringLiteral(" "));
    Memo1->appendPlainText(QStringLiteral("After you click the GO Button, calculation of probabilities will start."));
    Memo1->appendPlainText(QStringLiteral(" "));
    Memo1->appendPlainText(QStringLiteral("Please wait, until the calculation ends."));
}

void TMainForm::GOButtonClick()
{
    openExperiment(nullptr);
}

bool TMainForm::resumeSession(const psi::Session& session)
{
    return openExperiment(&session);
}

// Returns false only when a resume fails. The window is then back to having no engines and an
// enabled GO button, so another session can be tried or a new experiment started.
bool TMainForm::openExperiment(const psi::Session* resume)
{
    // Stays disabled once an experiment opens, so a second click cannot replace the engines under
    // the open window.
    GOButton->setEnabled(false);
    // The thread stays busy from here on: whatever a closed question box
    // covered is painted now.
    repaint();
    psi::PreparePFPsi([this](const std::string& line) {
        Memo1->appendPlainText(QString::fromStdString(line));
        // The thread stays busy: show each line as it comes.
        Memo1->repaint();
    });
    Psi1 = std::make_unique<psi::TPsi>();
    Psi2 = std::make_unique<psi::TPsi>();

    // Both stay empty for a new experiment; a resumed one fills them before the window is created.
    std::unique_ptr<psi::ExperimentRun> run;
    std::optional<psi::TrialDataWriter> dataFile;
    if (resume) {
        const QString dataPath = QString::fromStdString(resume->dataPath);
        try {
            // The order of the steps matters: the run is started, the answers are replayed, and
            // only then is the data file continued. A replay that throws therefore never gets as
            // far as the file.
            run = std::make_unique<psi::ExperimentRun>(*Psi1, *Psi2, resume->info.order);
            run->Start();
            const std::vector<psi::AnsweredTrial> answers = resume->answers();
            Memo1->appendPlainText(QStringLiteral("Replaying %1 recorded answers").arg(answers.size()));
            Memo1->repaint();
            psi::Replay(*run, answers);
            dataFile = psi::TrialDataWriter::Continue(*resume);
        } catch (const std::exception& e) {
            // The run refers to both engines, so it goes before them.
            run.reset();
            Psi1.reset();
            Psi2.reset();
            GOButton->setEnabled(true);
            sessionPrompt_->showError(
                QStringLiteral("The unfinished experiment in \"%1\" cannot be resumed: %2.\n\nIts files are "
                               "left unchanged.")
                    .arg(dataPath, QString::fromLocal8Bit(e.what())));
            return false;
        }
    }

    FPresent = std::make_unique<TFPresent>(*Psi1, *Psi2, *clock_);
    // A close request from the experiment window closes this one, and closeEvent then ends the
    // program.
    connect(FPresent.get(), &TFPresent::closeRequested, this, &QWidget::close);
    FPresent->setDataDir(dataDir_);
    if (run)
        FPresent->setRun(std::move(run), std::move(dataFile));
    if (presentSetup_)
        presentSetup_(*FPresent);
    FPresent->show();
    // Without a window manager nothing would give the new window the focus.
    FPresent->activateWindow();
    return true;
}

// Asks about the sessions one at a time. A successful resume ends the loop, leaving the remaining
// sessions untouched; after a failed resume, a kept or a discarded one, the next is offered.
void TMainForm::offerUnfinishedSessions()
{
    if (dataDir_.isEmpty())
        return;
    for (const psi::SessionScan& scan : psi::FindUnfinishedSessions(QFile::encodeName(dataDir_).toStdString())) {
        // A session that could not be read carries an error text instead; it is reported and the
        // loop goes on.
        if (!scan.session) {
            sessionPrompt_->showError(
                QStringLiteral("An unfinished experiment cannot be read and is left as it is:\n\n%1")
                    .arg(QString::fromLocal8Bit(scan.error.c_str())));
            continue;
        }
        const psi::Session& s = *scan.session;
        const int answered = static_cast<int>(s.data.rows.size());
        // 2026-12-15T09:12:08.123+01:00 shown as 2026-12-15 09:12:08 +01:00.
        QString started = QString::fromStdString(s.info.started);
        // Only text of exactly this shape is rearranged: 10 characters of date, 8 of time from
        // position 11, and the last 6 for the offset, which drops the milliseconds. Anything else
        // is shown as stored.
        if (started.size() == 29 && started[10] == QLatin1Char('T'))
            started = started.left(10) + QLatin1Char(' ') + started.mid(11, 8) + QLatin1Char(' ') + started.right(6);
        // With 50 answers the question offers trial 51. The minimum at the end keeps the number at
        // the last trial if all the answers are already there.
        const QString question =
            QStringLiteral("An unfinished experiment was found.\n\nStarted: %1\nAnswered: %2 of %3 trials\n"
                           "Data file: %4\n\nResume it at trial %5 of %3, keep it for later, or discard it?")
                .arg(started)
                .arg(answered)
                .arg(psi::kTrials)
                .arg(QString::fromStdString(s.dataPath))
                .arg(std::min(answered + 1, psi::kTrials));
        switch (sessionPrompt_->askUnfinished(question)) {
        case psi::UnfinishedChoice::Resume:
            if (resumeSession(s))
                return;
            break;
        case psi::UnfinishedChoice::Keep:
            break;
        case psi::UnfinishedChoice::Discard:
            // Deleting takes a second confirmation; declining it leaves the session as Keep would.
            if (sessionPrompt_->confirmDiscard(
                    QStringLiteral("Discard the experiment started %1? Its %2 recorded answers will be deleted.")
                        .arg(started)
                        .arg(answered))) {
                // A failed deletion is shown here, so the remaining sessions are still offered.
                try {
                    psi::DeleteSession(s.sessionPath);
                } catch (const std::exception& e) {
                    sessionPrompt_->showError(QString::fromLocal8Bit(e.what()));
                }
            }
            break;
        }
    }
}

void TMainForm::CloseButtonClick()
{
    // The experiment window goes first, so none of its events can reach the
    // engines once they are freed.
    FPresent.reset();
    Psi1.reset();
    Psi2.reset();
    close();
}

/*
 * The window from which an experiment is set up, started and resumed. "GO" checks the fields, the
 * display and the data folder, then goes through prepareExperiment and openExperiment; an
 * unfinished session found in the data folder joins the same path through resume. FPresent and the
 * enabled state of "GO" together tell whether an experiment is open, and the procedure shown and
 * the buttons follow from them. What the experimenter must still read is kept in notice strings,
 * because FormActivate writes the memo anew at each activation.
 */
#include "mainwindow/mainform.h"

#include "ui/errors.h"
#include "ui/forms.h"
#include "ui/labsettings.h"
#include "formats/datafile.h"
#include "model/model.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QLocale>
#include <QDir>
#include <QFileInfo>
#include <QScreen>
#include <QStandardPaths>
#include <QTextCursor>

#include <algorithm>

// Builds the controls first, since showRememberedSetup and showProcedure write into them. What
// goes wrong in reading the remembered settings is not shown here, as prompt_ is set only near the
// end; offerUnfinishedSessions shows it.
TMainForm::TMainForm(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(QStringLiteral("Main Form"));
    // Design: client area 545 x 269 at (192, 107).
    move(192, 107);
    resize(545, 269);
    // Set before the children exist; they take their font from this window unless given their own.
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
    // The session's labels and the set-up, in the free area below the
    // buttons; after the design's controls in the tab order.
    auto field = [this](QLabel*& label, QLineEdit*& edit, const QString& name, const QString& text, int x, int y,
                        int labelWidth, int editWidth) {
        // `label` and `edit` are references to the members, so the call fills them in. The window
        // is the parent of both and deletes them.
        label = new QLabel(text, this);
        label->setObjectName(name + QStringLiteral("Label"));
        label->setGeometry(x, y, labelWidth, 24);
        edit = new QLineEdit(this);
        edit->setObjectName(name + QStringLiteral("Edit"));
        edit->setGeometry(x + labelWidth, y, editWidth, 24);
        // The buddy makes Alt with the label's underlined letter move the focus to the edit. The
        // letters in use are P, S, D and W here and R and F on the buttons; a new control needs
        // another one.
        label->setBuddy(edit);
    };
    field(ParticipantLabel, ParticipantEdit, QStringLiteral("Participant"), QStringLiteral("&Participant"), 56, 172,
          110, 80);
    field(SessionLabel, SessionEdit, QStringLiteral("Session"), QStringLiteral("&Session"), 258, 172, 141, 90);
    field(DistanceLabel, DistanceEdit, QStringLiteral("Distance"), QStringLiteral("&Distance (cm)"), 56, 204, 110,
          80);
    field(ScreenWidthLabel, ScreenWidthEdit, QStringLiteral("ScreenWidth"), QStringLiteral("Screen &width (mm)"), 258,
          204, 141, 90);
    // "Procedure..." where the fields' labels are, the procedure's name
    // where their values begin, "Default" at the fields' right edge.
    ProcedureButton = new QPushButton(QStringLiteral("P&rocedure..."), this);
    ProcedureButton->setObjectName(QStringLiteral("ProcedureButton"));
    ProcedureButton->setGeometry(56, 235, 104, 25);
    ProcedureNameLabel = new QLabel(this);
    ProcedureNameLabel->setObjectName(QStringLiteral("ProcedureNameLabel"));
    // The edits in the left column start at 56 + 110 = 166, and so does the name. It ends at 166 +
    // 245 = 411, 8 pixels before "Default", whose right edge 419 + 70 = 489 is that of the right
    // column, 258 + 141 + 90. The width must be set before showProcedure, which shortens the name
    // to it.
    ProcedureNameLabel->setGeometry(166, 236, 245, 24);
    // The name comes from a procedure file; as plain text, markup in it is shown as typed and not
    // rendered.
    ProcedureNameLabel->setTextFormat(Qt::PlainText);
    ProcedureButton->setToolTip(QStringLiteral("Run a procedure file; remembered for the next start"));
    DefaultProcedureButton = new QPushButton(QStringLiteral("De&fault"), this);
    DefaultProcedureButton->setObjectName(QStringLiteral("DefaultProcedureButton"));
    DefaultProcedureButton->setGeometry(419, 235, 70, 25);
    DefaultProcedureButton->setToolTip(QStringLiteral("Run the built-in default procedure"));
    ParticipantEdit->setToolTip(QStringLiteral("Letters and digits only, e.g. P01; may stay empty"));
    SessionEdit->setToolTip(QStringLiteral("Letters and digits only, e.g. 2; may stay empty"));
    DistanceEdit->setToolTip(QStringLiteral("From the observer's eyes to the screen; remembered for this screen"));
    ScreenWidthEdit->setToolTip(QStringLiteral(
        "The visible width of the screen's picture; empty takes what the system reports when it is plausible"));
    // Each call puts its second widget right after its first, so the pairs must form a chain, made
    // from the front to the back.
    setTabOrder(CloseButton, GOButton);
    setTabOrder(GOButton, Memo1);
    setTabOrder(Memo1, ParticipantEdit);
    setTabOrder(ParticipantEdit, SessionEdit);
    setTabOrder(SessionEdit, DistanceEdit);
    setTabOrder(DistanceEdit, ScreenWidthEdit);
    setTabOrder(ScreenWidthEdit, ProcedureButton);
    setTabOrder(ProcedureButton, DefaultProcedureButton);
    showRememberedSetup();
    // A problem with the remembered file is put into procedureNotice_, to be shown by
    // offerUnfinishedSessions.
    procedure_ = psi::ReopenRememberedProcedure(&procedureNotice_);
    showProcedure();
    for (QPushButton* b : {CloseButton, GOButton, ProcedureButton, DefaultProcedureButton})
        psi::setUpFormButton(b);

    // The window owns its standard prompt and chooser, while prompt_ and chooser_ point to the
    // ones in use, which the setters can replace.
    ownPrompt_ = std::make_unique<psi::QtUserPrompt>(this);
    prompt_ = ownPrompt_.get();
    ownChooser_ = std::make_unique<psi::QtFileChooser>(this);
    chooser_ = ownChooser_.get();

    // The handlers run inside guarded so that an exception is dealt with there and does not pass
    // through Qt's signal code.
    connect(CloseButton, &QPushButton::clicked, this, [this] { psi::guarded([this] { CloseButtonClick(); }); });
    connect(GOButton, &QPushButton::clicked, this, [this] { psi::guarded([this] { GOButtonClick(); }); });
    connect(ProcedureButton, &QPushButton::clicked, this,
            [this] { psi::guarded([this] { ProcedureButtonClick(); }); });
    connect(DefaultProcedureButton, &QPushButton::clicked, this,
            [this] { psi::guarded([this] { DefaultProcedureButtonClick(); }); });
}

TMainForm::~TMainForm() = default;

namespace {

QString lengthText(double v)
{
    // Zero or less means unknown and gives an empty field. Otherwise the shortest digits that
    // stand for the value are used, with the locale's decimal sign: 57.5 is "57.5" or "57,5".
    return v > 0 ? QLocale().toString(v, 'g', QLocale::FloatingPointShortest) : QString();
}

} // namespace

void TMainForm::setParticipant(const QString& label)
{
    ParticipantEdit->setText(label);
}

void TMainForm::setSessionLabel(const QString& label)
{
    SessionEdit->setText(label);
}

void TMainForm::setScreenWidthMm(double mm)
{
    ScreenWidthEdit->setText(lengthText(mm));
}

void TMainForm::setViewingDistanceCm(double cm)
{
    DistanceEdit->setText(lengthText(cm));
}

void TMainForm::setProcedure(const psi::Procedure& procedure, const QString& path)
{
    // Not what was remembered, so nothing needs saying about that.
    procedureNotice_.clear();
    // Not remembered, so the choice for the next start stays. With the notice empty,
    // offerUnfinishedSessions does not remember this procedure either.
    useProcedure({procedure, path}, false);
}

void TMainForm::setFileChooser(psi::FileChooser* chooser)
{
    // The chooser is not owned and must live as long as it is in use here; null brings back the
    // window's own.
    chooser_ = chooser ? chooser : ownChooser_.get();
}

// Both conditions are needed: FPresent alone may be a closed window that waits for the next
// prepareExperiment, and "GO" alone is already off while the experiment is still being prepared.
// The reference holds until FPresent or procedure_ is replaced.
const psi::Procedure& TMainForm::shownProcedure() const
{
    // While "GO" is off, an experiment is open or about to open.
    return FPresent && !GOButton->isEnabled() ? FPresent->session().procedure() : procedure_.procedure;
}

// Brings the name, its tool tip and the two procedure buttons in line with the current state. It
// must be called after any change of procedure_, FPresent or the state of "GO"; setGoEnabled,
// useProcedure and openExperiment do so.
void TMainForm::showProcedure()
{
    const psi::Procedure& p = shownProcedure();
    const QString name = psi::printable(QString::fromStdString(p.name));
    // A name too wide for the label is cut with an ellipsis; the tool tip holds it in full, with
    // the description.
    ProcedureNameLabel->setText(
        ProcedureNameLabel->fontMetrics().elidedText(name, Qt::ElideRight, ProcedureNameLabel->width()));
    QString tip = name;
    if (FPresent && !GOButton->isEnabled())
        tip += QStringLiteral(" (the open experiment's)");
    else if (!procedure_.path.isEmpty())
        tip += QStringLiteral(" from %1").arg(psi::printable(QDir::toNativeSeparators(procedure_.path)));
    ProcedureNameLabel->setToolTip(tip + QStringLiteral("\n\n") + psi::printable(QString::fromStdString(p.description)));
    // The choice is locked while "GO" is off, so it cannot change under an experiment that is open
    // or being prepared.
    ProcedureButton->setEnabled(GOButton->isEnabled());
    // Also when a file remembered could not be read: "Default" forgets it.
    DefaultProcedureButton->setEnabled(GOButton->isEnabled()
                                       && (!procedure_.path.isEmpty() || !psi::LoadProcedureFileChoice().path.isEmpty()));
}

// "GO" is switched through this method because shownProcedure and showProcedure read the button's
// state: switching the button alone would leave an old name and wrong buttons on display.
void TMainForm::setGoEnabled(bool enabled)
{
    GOButton->setEnabled(enabled);
    showProcedure();
}

// Takes over `choice`, saves it for the next start when `remember` is set, and refreshes the
// texts. procedure_ is replaced first, since the saving and both refreshes read it.
void TMainForm::useProcedure(psi::ProcedureChoice choice, bool remember)
{
    procedure_ = std::move(choice);
    if (remember) {
        psi::RememberProcedure(procedure_);
        showSettingsNotice();
    }
    showProcedure();
    // Before the first activation the memo is left alone; FormActivate fills it then.
    if (activated_)
        FormActivate();
}

void TMainForm::ProcedureButtonClick()
{
    QString folder;
    if (!procedure_.path.isEmpty())
        folder = QFileInfo(procedure_.path).absolutePath();
    else
        // The examples that come with the program, where installed.
        folder = QStandardPaths::locate(QStandardPaths::GenericDataLocation, QStringLiteral("psi3/procedures"),
                                        QStandardPaths::LocateDirectory);
    // Reached with an empty folder when no examples are installed, or with one that is gone since
    // the procedure was read.
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        folder = QDir::currentPath();
    const std::optional<QString> path = chooser_->chooseOpenFileName(folder, QStringLiteral("Procedures (*.json)"));
    // No path means that the dialog was cancelled; the procedure stays as it is.
    if (!path)
        return;
    // Kept absolute, because the path is remembered and the next start may have another working
    // folder. The file is read into this local choice, so a file that cannot be used leaves
    // procedure_ untouched, as the message below says.
    psi::ProcedureChoice chosen{{}, QFileInfo(*path).absoluteFilePath()};
    try {
        chosen.procedure = psi::ReadRunnableProcedure(chosen.path);
    } catch (const psi::ProcedureError& e) {
        prompt_->showError(QStringLiteral("The procedure file cannot be used: %1\n\nThe procedure stays %2.")
                               .arg(psi::printable(QString::fromLocal8Bit(e.what())),
                                    psi::printable(QString::fromStdString(procedure_.procedure.name))));
        return;
    }
    useProcedure(std::move(chosen), true);
}

void TMainForm::DefaultProcedureButtonClick()
{
    // An empty choice is the built-in procedure: a default Procedure without a path.
    useProcedure({}, true);
}

// The set-up last used on this screen, and what the system reports as the
// width (shown greyed when nothing was typed).
void TMainForm::showRememberedSetup()
{
    // May be null; the width reported is then taken as 0.
    const QScreen* s = screen();
    const psi::LabSetup remembered = psi::LoadLabSetup(psi::ScreenKey(s));
    setScreenWidthMm(remembered.screenWidthMm);
    setViewingDistanceCm(remembered.viewingDistanceCm);
    const double reported = s ? s->physicalSize().width() : 0;
    // The first argument stands for a typed width, here none, so the result rests on the system's
    // value alone. Zero or less is shown as "unknown".
    const double plausible = psi::PlausibleWidthMm(0, reported);
    // Greyed: what is used when nothing is typed.
    ScreenWidthEdit->setPlaceholderText(plausible > 0 ? lengthText(plausible) : QStringLiteral("unknown"));
    DistanceEdit->setPlaceholderText(QStringLiteral("unknown"));
}

// Turns the fields into a set-up, or shows the first problem, puts the focus on its field and
// returns nullopt. The labels are checked before the lengths. Nothing is saved or started here, so
// GOButtonClick can simply return.
std::optional<psi::ExperimentSetup> TMainForm::setupFromFields()
{
    psi::ExperimentSetup setup;
    // Each row ties a field to its name in the message and to the member of `setup` that receives
    // it; a further label needs just another row.
    const struct {
        QLineEdit* edit;
        const char* what;
        std::string* label;
    } labels[] = {{ParticipantEdit, "participant", &setup.participant}, {SessionEdit, "session", &setup.sessionLabel}};
    for (const auto& l : labels) {
        // Kept in a variable because the string_view passed to LabelProblem points into it.
        const QByteArray text = l.edit->text().toUtf8();
        if (const auto problem = psi::LabelProblem(std::string_view(text.constData(), std::size_t(text.size())))) {
            // A long label is shown cut, so that the message keeps its width.
            QString shown = psi::printable(l.edit->text());
            // A label of 72 characters is shown whole; one of 73 becomes its first 64 and "...",
            // 67 in all. The cut is made after printable, so it counts what is really shown.
            if (shown.size() > 72)
                shown = shown.left(64) + QStringLiteral("...");
            prompt_->showError(QStringLiteral("The %1 label \"%2\" cannot be used: %3.\n\nNothing was started.")
                                   .arg(QLatin1String(l.what), shown, QString::fromUtf8(problem->c_str())));
            l.edit->setFocus();
            return std::nullopt;
        }
        *l.label = text.toStdString();
    }
    // Plausible ranges: a value outside is a typing error (a width typed in
    // millimetres where centimetres were meant, a digit too many).
    const struct {
        QLineEdit* edit;
        const char* what;
        double min, max;
        double* value;
    } lengths[] = {{DistanceEdit, "viewing distance in centimetres", psi::kMinPlausibleDistanceCm,
                    psi::kMaxPlausibleDistanceCm, &setup.viewingDistanceCm},
                   {ScreenWidthEdit, "screen width in millimetres", psi::kMinPlausibleWidthMm,
                    psi::kMaxPlausibleWidthMm, &setup.screenWidthMm}};
    for (const auto& l : lengths) {
        const auto v = psi::ParseLength(l.edit->text(), l.min, l.max);
        if (!v) {
            // The four values go into a single arg call, which fills in all places at once: a "%2"
            // typed by the user is shown and not taken for a place to fill.
            prompt_->showError(
                QStringLiteral("\"%1\" is not a %2 (a number from %3 to %4, or nothing when unknown).\n\n"
                               "Nothing was started.")
                    .arg(psi::printable(l.edit->text()), QLatin1String(l.what), QLocale().toString(l.min),
                         QLocale().toString(l.max)));
            l.edit->setFocus();
            return std::nullopt;
        }
        *l.value = *v;
    }
    // The procedure chosen in this window, not shownProcedure, which may be that of an open
    // experiment.
    setup.procedure = procedure_.procedure;
    return setup;
}

void TMainForm::setPresentSetup(std::function<void(TFPresent&)> setup)
{
    // Run by openExperiment on each new experiment window, before it is shown; a window already
    // open is not affected.
    presentSetup_ = std::move(setup);
}

void TMainForm::setClock(const psi::Clock* clock)
{
    // Null brings back the steady clock. openExperiment passes on the clock set at that moment, so
    // a change takes effect with the next experiment window.
    clock_ = clock ? clock : &steadyClock_;
}

void TMainForm::setDataDir(const QString& dir)
{
    dataDir_ = dir;
}

void TMainForm::setUnfinishedPrompt(psi::UnfinishedPrompt* prompt)
{
    // As with the file chooser, the prompt is not owned and null restores the window's own.
    prompt_ = prompt ? prompt : ownPrompt_.get();
}

QString TMainForm::creditLine()
{
    return QStringLiteral("Psi3Cat: line-length discrimination with a Bayesian adaptive method");
}

bool TMainForm::event(QEvent* e)
{
    // The base class handles the event first, so FormActivate writes its texts after Qt's own
    // work, and the result returned is the base class's.
    const bool handled = QWidget::event(e);
    psi::onFormActivation(this, e, [this] { FormActivate(); });
    return handled;
}

void TMainForm::closeEvent(QCloseEvent* e)
{
    QWidget::closeEvent(e);
    // The main window's closing ends the program, whatever else is open.
    if (e->isAccepted())
        QCoreApplication::quit();
}

// Writes the title and the whole memo anew, so it can be called at any time, also directly where
// no activation event can be relied on. Progress lines are lost by it; notices come back through
// showNotices.
void TMainForm::FormActivate()
{
    // Tells useProcedure and offerUnfinishedSessions that the memo has its texts.
    activated_ = true;
    setWindowTitle(creditLine());
    Memo1->clear();
    Memo1->appendPlainText(QStringLiteral(" "));
    Memo1->appendPlainText(QStringLiteral("After you click the GO Button, calculation of probabilities will start."));
    Memo1->appendPlainText(QStringLiteral(" "));
    Memo1->appendPlainText(QStringLiteral("Please wait, until the calculation ends."));
    // The built-in procedure, equal to a default-made one, is not mentioned; any other is named.
    if (shownProcedure() != psi::Procedure{}) {
        Memo1->appendPlainText(QStringLiteral(" "));
        Memo1->appendPlainText(
            QStringLiteral("Procedure: %1").arg(psi::printable(QString::fromStdString(shownProcedure().name))));
    }
    showNotices();
}

// What the experimenter must still see when the window is activated again
// (a window manager activates it whenever the experiment window goes):
// where the answers of a closed experiment are, and the sessions another
// psi3 holds.  The instructions make way for the first.
void TMainForm::showNotices()
{
    // Set once an experiment with answers is closed, and not cleared in this class: "GO" stays off
    // from then on, so the text stands until the program ends.
    if (!closedNotice_.isEmpty()) {
        Memo1->setPlainText(closedNotice_);
        return;
    }
    if (!endNotice_.isEmpty()) {
        // Above the instructions, where it is seen without scrolling.
        Memo1->moveCursor(QTextCursor::Start);
        // insertPlainText writes at the cursor, hence the move to the start before it; the move
        // after it scrolls back to the first line.
        Memo1->insertPlainText(endNotice_ + QStringLiteral("\n"));
        Memo1->moveCursor(QTextCursor::Start);
    }
    if (!heldNotice_.isEmpty()) {
        Memo1->appendPlainText(QStringLiteral(" "));
        Memo1->appendPlainText(heldNotice_);
    }
}

// Everything that can refuse the start comes first: the fields, the display, the data folder.
// Settings are saved and the old experiment window is dropped only after that, so a refusal leaves
// things as they were.
void TMainForm::GOButtonClick()
{
    const std::optional<psi::ExperimentSetup> setup = setupFromFields();
    if (!setup)
        return;
    // The experiment window covers the available area of this screen.
    psi::DisplayInfo display = psi::displayInfoOf(screen());
    // The available area leaves out panels and docks, so it can be narrower than the screen.
    if (screen())
        display.areaWidthPx = screen()->availableGeometry().width();
    if (const auto problem = psi::DisplayProblem(*setup, display)) {
        prompt_->showError(QStringLiteral("The procedure \"%1\" cannot run on this display: %2.\n\nNothing was "
                                          "started.")
                               .arg(psi::printable(QString::fromStdString(setup->procedure.name)),
                                    psi::printable(QString::fromStdString(*problem))));
        return;
    }
    // Said when the window opened; asked once more now that it counts.
    bool perTrialSaving = !dataDir_.isEmpty();
    // Without a data folder nothing is asked, and the session simply runs without per-trial
    // saving. With one, the check is repeated because the folder may have changed since the start;
    // when it fails, it sets dataDirProblem_, which the question reads.
    if (perTrialSaving && !checkDataDirQuietly()) {
        if (!prompt_->confirmDiscard(
                QStringLiteral("The data folder cannot be used: %1.\n%2\n\nRun the experiment without per-trial "
                               "saving? Its answers are then saved only in the results file at the end.")
                    .arg(*dataDirProblem_, psi::printable(dataDir_))))
            return;
        perTrialSaving = false;
    }
    // The set-up belongs to the lab and this screen; the labels to the
    // session only.
    psi::SaveLabSetup(psi::ScreenKey(screen()), {setup->screenWidthMm, setup->viewingDistanceCm});
    // Shows at once if the saving reported a problem; the experiment starts all the same.
    showSettingsNotice();
    setup_ = *setup;
    if (!endNotice_.isEmpty()) {
        // The progress lines follow the instructions alone.
        endNotice_.clear();
        // Must come before prepareExperiment, whose progress lines are added to the memo and would
        // be cleared by it.
        FormActivate();
    }
    // This order is needed: prepareExperiment destroys the previous window and turns "GO" off, and
    // openExperiment relies on both.
    prepareExperiment();
    openExperiment(dataFolder().New(setup_, perTrialSaving));
}

psi::DataFolder TMainForm::dataFolder() const
{
    // Made anew from dataDir_ for each use, so a later setDataDir counts; encodeName gives the
    // path in the file system's encoding.
    return psi::DataFolder(QFile::encodeName(dataDir_).toStdString());
}

// Shows nothing. Keeps dataDirProblem_ in step with the result: set when false is returned, empty
// when true, so callers may dereference it after a false.
bool TMainForm::checkDataDirQuietly()
{
    const auto problem = dataFolder().Problem();
    if (problem)
        dataDirProblem_ = QString::fromLocal8Bit(problem->c_str());
    else
        dataDirProblem_.reset();
    return !problem;
}

void TMainForm::prepareExperiment()
{
    // A window left by a session that ended or was closed before its first
    // answer.
    FPresent.reset();
    // Comes after the reset: with the old window still there and "GO" off, showProcedure would
    // name the old session's procedure.
    setGoEnabled(false);
    // The thread stays busy from here on: whatever a closed question box
    // covered is painted now.
    repaint();
    // Gives its progress as lines of text, which are added below the instructions.
    psi::PrepareResponseTable([this](const std::string& line) {
        Memo1->appendPlainText(QString::fromStdString(line));
        // The thread stays busy: show each line as it comes.
        Memo1->repaint();
    });
}

// Opens session `i` of `found` again. On failure it undoes what prepareExperiment did to the
// window, reports the reason and returns false, so that offerSessions can go on to the next one.
bool TMainForm::resume(psi::UnfinishedSessions& found, std::size_t i)
{
    prepareExperiment();
    // Declared outside the try block, so that openExperiment can run after it: an exception from
    // opening the window is then not reported as a session that cannot be resumed.
    std::unique_ptr<psi::ExperimentSession> session;
    try {
        Memo1->appendPlainText(QStringLiteral("Replaying %1 recorded answers").arg(found[i].answered));
        Memo1->repaint();
        session = found.Resume(i);
    } catch (const std::exception& e) {
        // prepareExperiment turned "GO" off; without this no experiment could be started any more.
        // It comes before FormActivate, which reads the button's state.
        setGoEnabled(true);
        // The replay's progress lines go; the instructions come back.
        FormActivate();
        prompt_->showError(
            QStringLiteral("The unfinished experiment in \"%1\" cannot be resumed: %2.\n\nIts files are "
                           "left unchanged.")
                .arg(psi::printable(QString::fromStdString(found[i].dataPath)),
                     psi::printable(QString::fromLocal8Bit(e.what()))));
        return false;
    }
    openExperiment(std::move(session));
    return true;
}

// Takes over the session and shows it in a new window. "GO" must be off already, as
// prepareExperiment leaves it; otherwise the names shown here would be those of the chosen
// procedure and not the session's.
void TMainForm::openExperiment(std::unique_ptr<psi::ExperimentSession> session)
{
    FPresent = std::make_unique<TFPresent>(std::move(session), *clock_);
    // The slots run while the experiment window is still sending its signal, so they must not
    // reset FPresent. A closed window stays until prepareExperiment or CloseButtonClick removes
    // it.
    connect(FPresent.get(), &TFPresent::closeRequested, this, &QWidget::close);
    connect(FPresent.get(), &TFPresent::closedByUser, this, [this] { experimentWindowClosed(); });
    connect(FPresent.get(), &TFPresent::ended, this, [this] { experimentEnded(); });
    // Now that FPresent is set and "GO" is off, the label changes to the session's own procedure,
    // which may differ from the chosen one after a resume.
    showProcedure();
    // Before show, so that the window is seen and activated with its changes made.
    if (presentSetup_)
        presentSetup_(*FPresent);
    FPresent->show();
    // Without a window manager nothing would give the new window the focus.
    FPresent->activateWindow();
}

namespace {

// 2026-12-15T09:12:08.123+01:00 shown as 2026-12-15 09:12:08 +01:00.
QString readableTime(const std::string& iso)
{
    QString t = psi::printable(QString::fromStdString(iso));
    // 29 characters are 10 of date, the T, 12 of time with milliseconds and 6 of offset. mid(11,
    // 8) takes 09:12:08 and drops the .123. Text of another shape, such as a time ending in Z with
    // 24 characters, is shown as it is.
    if (t.size() == 29 && t[10] == QLatin1Char('T'))
        t = t.left(10) + QLatin1Char(' ') + t.mid(11, 8) + QLatin1Char(' ') + t.right(6);
    return t;
}

QString shownPath(const std::string& path)
{
    // The path is held as the file system's bytes; decodeName turns them into text, and printable
    // makes that fit for a message.
    return psi::printable(QFile::decodeName(path.c_str()));
}

// "Participant: P01\nSession: 2\n", the labels that were given.
QString whoText(const psi::UnfinishedSession& s)
{
    // Each label given brings its own line end and a missing one adds nothing, so the result can
    // stand right before "Started:" in a question without leaving an empty line.
    QString who;
    if (!s.participant.empty())
        who += QStringLiteral("Participant: %1\n").arg(QString::fromStdString(s.participant));
    if (!s.sessionLabel.empty())
        who += QStringLiteral("Session: %1\n").arg(QString::fromStdString(s.sessionLabel));
    return who;
}

// "lapse-robust (SHA-256 119fb16a111c…)": the procedure the session runs,
// which a resume runs again whatever is chosen in this window now.
QString procedureText(const psi::UnfinishedSession& s)
{
    // Twelve of the digest's 64 hex digits are enough to compare by eye; a shorter string would be
    // taken whole.
    return QStringLiteral("%1 (SHA-256 %2…)")
        .arg(psi::printable(QString::fromStdString(s.procedure)), QString::fromStdString(s.procedureSha256.substr(0, 12)));
}

QString answersText(int n)
{
    return n == 1 ? QStringLiteral("1 recorded answer") : QStringLiteral("%1 recorded answers").arg(n);
}

} // namespace

// Says whether unfinished sessions can be looked for. Without a data folder it returns false and
// shows nothing, since that is a choice and not a fault; a folder that cannot be used is reported.
bool TMainForm::checkDataDir()
{
    if (dataDir_.isEmpty())
        return false;
    if (checkDataDirQuietly())
        return true;
    prompt_->showError(
        QStringLiteral("The data folder cannot be used: %1.\n%2\n\nThe answers of an experiment could not be "
                       "saved as they are given. Start psi3 with --data-dir and a folder that can be "
                       "written, or confirm at \"GO\" that the experiment runs without per-trial saving.")
            .arg(*dataDirProblem_, psi::printable(dataDir_)));
    return false;
}

void TMainForm::showSettingsNotice()
{
    // An empty notice means there is nothing to say, so this can be called after any step that
    // touches the settings.
    const QString notice = psi::TakeSettingsNotice();
    if (!notice.isEmpty())
        prompt_->showError(psi::printable(notice));
}

// The questions of a start, in order: problems with the remembered settings, the data folder, then
// the sessions found in it. A session may be resumed in here, so FPresent can be set on return.
void TMainForm::offerUnfinishedSessions()
{
    // What reading the remembered set-up and procedure found wrong, before
    // any question.
    showSettingsNotice();
    if (!procedureNotice_.isEmpty()) {
        prompt_->showError(procedureNotice_);
        procedureNotice_.clear();
        // A file changed since is said once: from now on it is the one
        // chosen.  One that cannot be used stays remembered.
        if (!procedure_.path.isEmpty())
            psi::RememberProcedure(procedure_);
    }
    // Sessions are looked for only in a folder that can be used; the window's texts are set in
    // either case.
    if (checkDataDir())
        offerSessions();
    // A question box that closed without a window manager leaves no
    // activation behind: the window's texts are set here in any case.
    if (!activated_)
        FormActivate();
    else if (!heldNotice_.isEmpty() && !FPresent)
        showNotices();
}

// Goes through the unfinished sessions one by one; each is resumed, kept, discarded or marked as
// complete through `found`. The loop ends at the first one resumed, as there is a single
// experiment window; those after it are not asked about in this run.
void TMainForm::offerSessions()
{
    psi::UnfinishedSessions found = dataFolder().FindUnfinished();
    // Sessions held by another psi3 are counted for the memo and not asked about.
    if (const int held = found.HeldElsewhere())
        heldNotice_ = held == 1 ? QStringLiteral("1 session in this folder is open in another psi3.")
                                : QStringLiteral("%1 sessions in this folder are open in another psi3.").arg(held);
    for (std::size_t i = 0; i < found.size(); ++i) {
        const psi::UnfinishedSession& s = found[i];
        if (!s.readable) {
            const QString text =
                QStringLiteral("An unfinished experiment cannot be read:\n\n%1\n\nKeep its files as they are, "
                               "or discard them?")
                    .arg(psi::printable(QString::fromLocal8Bit(s.problem.c_str())));
            // Deleting takes two yeses. The second question comes only after a first yes, and a no
            // to either keeps the files.
            if (prompt_->askDiscardDamaged(text)
                && prompt_->confirmDiscard(
                    QStringLiteral("Discard the unreadable experiment? Its files will be deleted:\n%1\n%2")
                        .arg(shownPath(s.sessionPath), shownPath(s.dataPath)))) {
                discard(found, i);
            } else {
                found.Keep(i);
            }
            continue;
        }
        // Settled already when true; a false leads on to the usual question, also after a failed
        // attempt to mark it.
        if (offerMarkComplete(found, i))
            continue;
        const int answered = s.answered;
        const QString started = readableTime(s.started);
        // The order matters. With 40 trials, 40 answers take the first text even if a rule ended
        // the session as well; a rule that ended it after 25 takes the second; 12 answers without
        // such an end take the third, "Resume it at trial 13 of 40".
        const QString what =
            answered >= s.trials
                ? QStringLiteral("It ended after trial %1 of %1: save its results, keep it for later, or discard it?")
                      .arg(s.trials)
            : s.endedByRule > 0
                ? QStringLiteral("Its stopping rule ended it after %1 trials; its results are still to be saved: "
                                 "save them, keep it for later, or discard it?")
                      .arg(s.endedByRule)
                : QStringLiteral("Resume it at trial %1 of %2, keep it for later, or discard it?")
                      .arg(answered + 1)
                      .arg(s.trials);
        const QString who = whoText(s);
        const QString question = QStringLiteral("An unfinished experiment was found.\n\n%1Started: %2\nProcedure: "
                                                "%3\nAnswered: %4 of %5 trials\nData file: %6\n\n%7")
                                     .arg(who, started, procedureText(s))
                                     .arg(answered)
                                     .arg(s.trials)
                                     .arg(shownPath(s.dataPath), what);
        switch (prompt_->askUnfinished(question)) {
        // Also the answer for "save its results": a session that has ended is opened again in the
        // same way.
        case psi::UnfinishedChoice::Resume:
            // After a failed resume, which has shown its reason, the next session is asked about.
            if (resume(found, i))
                return;
            break;
        case psi::UnfinishedChoice::Keep:
            found.Keep(i);
            break;
        case psi::UnfinishedChoice::Discard:
            // A no here counts as Keep, so a wrong click on "discard" loses nothing.
            if (prompt_->confirmDiscard(QStringLiteral("Discard the experiment started %1? Its %2 will be "
                                                       "deleted.")
                                            .arg(started, answersText(answered))))
                discard(found, i);
            else
                found.Keep(i);
            break;
        }
    }
}

// A session whose results were saved but which could not be marked
// complete then: offered to be marked now.  Returns whether it is settled
// (marked or kept); when its results file does not hold its answers, the
// usual question follows.
bool TMainForm::offerMarkComplete(psi::UnfinishedSessions& found, std::size_t i)
{
    const psi::UnfinishedSession& s = found[i];
    // The same text is used to look up the saved results and later to forget them, so it is the
    // plain decoded path and not the printable one.
    const QString dataPath = QFile::decodeName(s.dataPath.c_str());
    const QString results = psi::SavedResultsOf(dataPath);
    // No results file is known to hold this session's answers, so there is nothing to mark.
    if (results.isEmpty())
        return false;
    const QString who = whoText(s);
    const QString question =
        QStringLiteral("An experiment ended and its results were saved, but it could not be marked as complete."
                       "\n\n%1Started: %2\nAnswered: %3 of %4 trials in the data file\nData file: %5\nResults "
                       "file: %6\n\nMark it as complete now, or keep it for later?")
            .arg(who, readableTime(s.started))
            .arg(s.answered)
            .arg(s.trials)
            .arg(shownPath(s.dataPath), psi::printable(results));
    if (!prompt_->askMarkComplete(question)) {
        // Keeping counts as settled: true spares the experimenter a second question about the same
        // session.
        found.Keep(i);
        return true;
    }
    try {
        found.MarkComplete(i, QFile::encodeName(results).toStdString());
    } catch (const std::exception& e) {
        prompt_->showError(QStringLiteral("The experiment could not be marked as complete: %1\n\nIts files are "
                                          "left unchanged.")
                               .arg(psi::printable(QString::fromLocal8Bit(e.what()))));
        // Not settled: offerSessions now asks whether to save, keep or discard it.
        return false;
    }
    // Only after the marking has worked; after a failure the record must stay, so that the next
    // start can offer it again.
    psi::ForgetSavedResults(dataPath);
    return true;
}

// A failure is shown and not passed on, so that offerSessions can continue with the remaining
// sessions.
void TMainForm::discard(psi::UnfinishedSessions& found, std::size_t i)
{
    try {
        found.Discard(i);
    } catch (const std::exception& e) {
        prompt_->showError(psi::printable(QString::fromLocal8Bit(e.what())));
    }
}

// Either makes the window ready for another start or, when a session with answers is still open,
// leaves "GO" off and says where the answers are.
void TMainForm::experimentWindowClosed()
{
    if (!FPresent)
        return;
    if (!FPresent->sessionOpen()) {
        // Nothing was kept (closed before the first answer): GO starts anew,
        // under the instructions (without a window manager nothing
        // activates this window to bring them back).
        setGoEnabled(true);
        // After setGoEnabled, because the memo names shownProcedure: with "GO" still off that
        // would be the closed session's.
        FormActivate();
        return;
    }
    const int answered = FPresent->session().Answered();
    const int trials = FPresent->session().Trials();
    const QString file = FPresent->dataFilePath();
    // An empty path means that the session ran without per-trial saving, so there is nothing to
    // resume and the text must not promise it.
    if (file.isEmpty())
        closedNotice_ = QStringLiteral("The experiment window was closed after %1 of %2 answers. They were not saved "
                                       "(no trial data file).")
                            .arg(answered)
                            .arg(trials);
    else
        closedNotice_ = QStringLiteral("The experiment window was closed after %1 of %2 answers. They are saved in "
                                       "%3. The next start offers to resume them: click \"Close\" and start psi3 "
                                       "again.")
                            .arg(answered)
                            .arg(trials)
                            .arg(psi::printable(file));
    showNotices();
}

// Puts a notice in the memo when a stopping rule ended the session or an estimate lies at the edge
// of its grid; both may apply and then take a line each. "GO" is not touched here and stays off
// until the experiment window is closed.
void TMainForm::experimentEnded()
{
    // A session that ran all its trials with estimates inside their grids
    // ends as it always did.
    if (!FPresent)
        return;
    const psi::ExperimentSession& session = FPresent->session();
    QStringList notices;
    if (session.EndedByRule())
        notices << QStringLiteral("The session ended %1.").arg(QString::fromStdString(session.EndDescription()));
    if (const std::string edge = session.EdgeNotice(); !edge.empty())
        notices << QString::fromStdString(edge);
    if (notices.isEmpty())
        return;
    // Stays through later activations until the next "GO" clears it.
    endNotice_ = notices.join(QStringLiteral("\n"));
    FormActivate();
}

void TMainForm::CloseButtonClick()
{
    // The experiment window and its session are destroyed first, before close() leads to the
    // program's end through closeEvent.
    FPresent.reset();
    close();
}

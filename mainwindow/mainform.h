#pragma once
// The main window.
//
// The experimenter reads the instructions in Memo1 and presses "GO": the
// session layer fills the response table (its progress lines land in Memo1)
// and gives a new session (ExperimentSession: both engines, the run, the
// data file), which is handed to the experiment window, which lays itself out and starts it on its
// first activation.  Below the buttons the experimenter gives the
// participant and session labels (letters and digits, checked at "GO") and
// the set-up: the viewing distance and, where the system reports nonsense,
// the screen's width; the set-up is remembered per screen, the labels never.
// The last row names the procedure "GO" runs: "Procedure..." chooses a
// file, "Default" goes back to the built-in default; the choice is
// remembered (procedurechoice.h), and read again at the next start.
// At start-up the window asks the data folder (DataFolder) what is
// unfinished, asks the experimenter about each, and hands the answer back:
// resume, keep or discard.  "Close"
// frees the experiment window with its session and closes this window, which
// ends the program.
#include "experiment/clock.h"
#include "mainwindow/procedurechoice.h"
#include "session/sessions.h"
#include "ui/dialogs.h"
#include "experiment/upresent3cat.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class TMainForm : public QWidget {
    Q_OBJECT
public:
    explicit TMainForm(QWidget* parent = nullptr);
    ~TMainForm() override;

    // Called with each new experiment window before it is shown, so that a
    // test can hand it its dialogs and fix its session's seed.
    void setPresentSetup(std::function<void(TFPresent&)> setup);
    // The clock of the experiment window; the steady clock unless replaced.
    void setClock(const psi::Clock* clock);
    // The folder of the trial data files; none are written when empty.
    void setDataDir(const QString& dir);
    // The questions about unfinished experiments; message boxes unless
    // replaced.  The object must outlive the window.
    void setUnfinishedPrompt(psi::UnfinishedPrompt* prompt);
    // The fields below the buttons, as from the command line.
    void setParticipant(const QString& label);
    void setSessionLabel(const QString& label);
    void setScreenWidthMm(double mm);
    void setViewingDistanceCm(double cm);
    // What "GO" runs for this start, over the choice remembered (which
    // stays as it was): read from `path`, or built in when it is empty.
    void setProcedure(const psi::Procedure& procedure, const QString& path = QString());
    // The procedure "GO" runs now, and its file (empty: built in).
    const psi::ProcedureChoice& procedureChoice() const { return procedure_; }
    // The dialog of "Procedure..."; a file dialog unless replaced.  The
    // object must outlive the window.
    void setFileChooser(psi::FileChooser* chooser);

    // At start-up: a data folder that cannot be used is reported; each
    // unfinished experiment in it that no other running psi3 holds, newest
    // first, is offered to be resumed, kept for later or discarded, and one
    // that cannot be read to be kept or discarded.
    void offerUnfinishedSessions();

    QPushButton* CloseButton;
    QPushButton* GOButton;
    QPlainTextEdit* Memo1;
    QLabel* ParticipantLabel;
    QLineEdit* ParticipantEdit;
    QLabel* SessionLabel;
    QLineEdit* SessionEdit;
    QLabel* DistanceLabel;
    QLineEdit* DistanceEdit;
    QLabel* ScreenWidthLabel;
    QLineEdit* ScreenWidthEdit;
    QLabel* ProcedureNameLabel;  // the name of the procedure "GO" runs
    QPushButton* ProcedureButton;
    QPushButton* DefaultProcedureButton;

    // The experiment window with the session it runs (both engines, the
    // run and the data file), null until "GO" opens it.
    std::unique_ptr<TFPresent> FPresent;

    void FormActivate();
    void GOButtonClick();
    void CloseButtonClick();
    void ProcedureButtonClick();
    void DefaultProcedureButtonClick();

    // The line that becomes the caption at every activation.
    static QString creditLine();

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // Before a session opens: "GO" off, the response table filled.
    void prepareExperiment();
    // The experiment window, with `session`, is shown.
    void openExperiment(std::unique_ptr<psi::ExperimentSession> session);
    // Like "GO", but the experiment window goes on with unfinished session
    // i after replaying its answers.  False (with a message, the files
    // untouched) if the answers do not replay.
    bool resume(psi::UnfinishedSessions& found, std::size_t i);
    psi::DataFolder dataFolder() const;
    // The fields' values, or nullopt after saying what is wrong with one.
    std::optional<psi::ExperimentSetup> setupFromFields();
    void showRememberedSetup();
    // The procedure "GO" runs, or the one the open experiment runs (a
    // resumed session runs the one stored with it), in its row; the
    // choosing buttons only while "GO" is on offer.
    const psi::Procedure& shownProcedure() const;
    void showProcedure();
    void useProcedure(psi::ProcedureChoice choice, bool remember);
    void setGoEnabled(bool enabled);
    // The experiment window reached the end of the session.
    void experimentEnded();
    // A problem with the settings file, said once (psi::TakeSettingsNotice).
    void showSettingsNotice();
    void showNotices();
    // Whether the data folder can be used; if not, remembers why, and
    // checkDataDir says so at once (before the observer sits down).
    bool checkDataDir();
    bool checkDataDirQuietly();
    void offerSessions();
    bool offerMarkComplete(psi::UnfinishedSessions& found, std::size_t i);
    void discard(psi::UnfinishedSessions& found, std::size_t i);
    // The experiment window was closed through its frame.
    void experimentWindowClosed();

    bool activated_ = false;
    psi::ExperimentSetup setup_;  // of the session "GO" starts
    psi::ProcedureChoice procedure_;
    // What reading the remembered procedure found (said at start-up).
    QString procedureNotice_;
    // Why the last session ended, when a stopping rule ended it; said
    // until "GO" starts another.
    QString endNotice_;
    std::optional<QString> dataDirProblem_;

    psi::SteadyClock steadyClock_;
    QString dataDir_;
    std::unique_ptr<psi::QtUserPrompt> ownPrompt_;
    std::unique_ptr<psi::QtFileChooser> ownChooser_;
    psi::FileChooser* chooser_ = nullptr;
    // Said in the memo until the program ends (showNotices).
    QString closedNotice_;
    QString heldNotice_;
    psi::UnfinishedPrompt* prompt_ = nullptr;
    const psi::Clock* clock_ = &steadyClock_;
    std::function<void(TFPresent&)> presentSetup_;
};

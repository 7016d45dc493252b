#pragma once
// The experiment window.
//
// It is handed the observer's session (ExperimentSession) and only lays
// out, draws, times and passes answers in.  On its first activation it lays
// itself out over the whole screen (layoutFor) and starts the session (which
// shuffles the series order and has both engines choose their first
// stimulus); the trial counter, both posterior plots, the labels of the two line
// positions and "Ready" are shown.  "Ready" presents the standard and the
// comparison line with busy-waited pauses on the window's Clock and then
// shows the three answer buttons; the answer of the button clicked goes to
// the session (its engine, then the disk), the answered series' engine
// chooses its next stimulus, and the window returns to "Ready".  The
// counter reads "n/N", N the most trials the session's procedure runs.
// After the last answer (the 80th, or the one after which the procedure's
// stopping rule holds, which the end screen then says) the end of the
// experiment runs instead.
//
// Everything visible is drawn on the four ImageArea surfaces; a forced repaint
// puts the drawing on the screen at once, also while the thread stays busy.
// The clock, the file chooser and the user prompt come from outside, so a
// test can drive a whole experiment offscreen.
#include "ui/imagearea.h"
#include "experiment/clock.h"
#include "experiment/layout.h"
#include "ui/saveresults.h"
#include "session/session.h"

#include <QPushButton>
#include <QWidget>

#include <array>
#include <memory>

class QScreen;

namespace psi {
// What `screen` reports (nothing for none); the stimulus area is the screen.
DisplayInfo displayInfoOf(const QScreen* screen);
} // namespace psi

class TFPresent : public QWidget {
    Q_OBJECT
public:
    TFPresent(std::unique_ptr<psi::ExperimentSession> session, const psi::Clock& clock, QWidget* parent = nullptr);
    ~TFPresent() override;

    // The session it runs (a test follows the trials by it, and may fix
    // its seed and stimulus choice before the window starts it).
    const psi::ExperimentSession& session() const { return *session_; }
    psi::ExperimentSession& session() { return *session_; }

    // The save dialog and the experimenter's messages at the end; Qt dialogs
    // unless replaced.  The objects must outlive the window.
    void setFileChooser(psi::FileChooser* chooser);
    void setUserPrompt(psi::UserPrompt* prompt);
    // The data file being written, if any.
    QString dataFilePath() const;

    // Controls, in stacking order (later ones above earlier ones).
    psi::ImageArea* Image1;
    psi::ImageArea* Image2;
    psi::ImageArea* Image3;
    psi::ImageArea* Image4;
    QPushButton* ReadyButton;
    QPushButton* St1Button;  // "St.1 > St.2"
    QPushButton* St2Button;  // "St.1 < St.2"
    QPushButton* CloseButton;
    QPushButton* StEButton;  // "St.1 = St.2"

    // The first activation has laid the window out and started (or resumed)
    // the experiment; later activations change nothing.
    bool activated() const { return Activated != 0; }

    // The layout part of the first activation, for the current client size.
    void LayOut();

    // Drawing on the stimulus area, at the rows and centre of the layout,
    // shifted by `Shift` pixels (the trial's position jitter).
    void ClearImage1();
    void DrawLineL(int Len, int Shift = 0);
    void DrawLineH(int Len, int Shift = 0);
    void MarkLH();

    // The experiment is under way: its results are neither saved nor
    // discarded yet.
    bool sessionOpen() const { return session_->Started() && !session_->Closed(); }

signals:
    // "Close": the main window closes, which ends the program.
    void closeRequested();
    // The window was closed through its frame (a window manager allows it).
    void closedByUser();
    // The session's last answer is in: the end screen is shown, the results
    // are about to be saved.
    void ended();

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    bool plotsShown() const;

private slots:
    // The buttons' handlers.
    void ReadyButtonClick();
    void St2ButtonClick();
    void StEButtonClick();
    void St1ButtonClick();
    void CloseButtonClick();

private:
    void FormActivate();
    // The experiment start that follows the layout.
    void StartExperiment();

    // Drawing.
    void ShowPrior();
    void ShowPrior2();
    void ShowImage4();
    void ForcedRepaint();
    void CalculationNotice();
    void TrialCounter();

    // Trial cycle.
    void CheckResponse(int answer);  // -1, 0, +1
    void SaveResults();
    psi::Real WaitMs(psi::Real Ms);  // returns the time waited
    psi::Real MsOfDay() const;

    void showCornerText(const QString& text);
    void showReady();
    void showTrial();
    void chooseNextAndOfferReady();
    void endOfExperiment();
    void placeForFirstShow();
    void maximise();
    bool startSession();
    void closeSession(bool saved, const QString& resultsPath);

    psi::FileChooser* SaveDialog1;

    // Window state: the first activation done (0 or 1), and the centre and
    // the rows of the two lines in Image1, from the layout.
    int Activated = 0;
    int XCenter = 0;
    int YLineH = 0;
    int YLineL = 0;

    std::unique_ptr<psi::ExperimentSession> session_;
    const psi::Clock& clock_;
    // Timing of the current trial, from the window's clock.
    psi::Real standardMs_ = 0;
    psi::Real comparisonMs_ = 0;
    psi::Real answersShownAt_ = 0;
    std::array<int, 3> answerKeys_{};  // Qt::Key of each answer, 0 for none
    // Shown, and not yet laid out by the first activation: lay out anew at
    // each resize.
    bool followSize_ = false;
    // "Ready" is on offer: shown by the cycle and not yet clicked.
    bool readyOffered_ = false;
    // From the answer buttons' showing to the trial's one answer (a click or
    // a key): a second answer in the same trial is not taken.
    bool answersOpen_ = false;
    std::unique_ptr<psi::FileChooser> ownChooser_;
    std::unique_ptr<psi::UserPrompt> ownPrompt_;
    psi::UserPrompt* prompt_;
};

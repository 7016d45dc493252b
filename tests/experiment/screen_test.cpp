// What the experiment window puts on the screen, read back from the window
// system (QScreen::grabWindow) rather than from the image surfaces: the
// first picture after the window is shown, and the "I am calculating"
// screen while the stimulus choice after an answer blocks the thread.
// Runs offscreen and, through run_under_xvfb.sh, on a real X server.
#include "tests/support/guitestmain.h"
#include "tests/support/fakes.h"
#include "tests/support/runs.h"
#include "tests/support/imagecheck.h"
#include "experiment/upresent3cat.h"

#include <QScreen>
#include <QtTest>

#include <memory>

namespace {

// The window as the window system shows it now.
QImage onScreen(QWidget& w)
{
    return w.screen()->grabWindow(w.winId()).toImage().convertToFormat(QImage::Format_RGB32);
}

// The image area's place in the window shows a white area inside a
// one-pixel black frame.
bool framedOnScreen(const QImage& shot, const QWidget* area)
{
    return shot.rect().contains(area->geometry()) && framedWhite(shot.copy(area->geometry()));
}

} // namespace

class ScreenTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { psi::EnsurePFPsi(); }
    void firstPictureIsLaidOut();
    void calculatingScreenShowsBothFrames();
    void endScreenShowsTheResults();
};

// Read back as soon as the first exposure has been handled: the window
// covers the available area and shows the blank layout, with no button.
void ScreenTest::firstPictureIsLaidOut()
{
    ErrorRecorder errors;
    FakeClock clock;
    TFPresent w(std::make_unique<psi::ExperimentSession>(std::string()), clock);
    w.winId();
    // Lets the window handle its first exposure (painting and flushing it)
    // and then reads the window back.
    struct FirstExposure : QObject {
        QWidget* w = nullptr;
        QImage shot;
        QSize size;
        bool eventFilter(QObject* window, QEvent* e) override
        {
            if (e->type() != QEvent::Expose || !shot.isNull())
                return false;
            window->event(e);
            size = w->size();
            shot = onScreen(*w);
            return true;
        }
    } watch;
    watch.w = &w;
    w.windowHandle()->installEventFilter(&watch);
    w.show();
    w.activateWindow();
    QTRY_VERIFY_WITH_TIMEOUT(!watch.shot.isNull(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(w.session().TrialNo(), 1, 20000);

    if (qEnvironmentVariableIsSet("PSI3_SHOTS"))
        watch.shot.save(qEnvironmentVariable("PSI3_SHOTS") + QStringLiteral("/first-picture.png"));
    QCOMPARE(w.frameGeometry(), w.screen()->availableGeometry());
    QCOMPARE(watch.shot.size(), watch.size);
    QCOMPARE(watch.size, w.size());
    QVERIFY(framedOnScreen(watch.shot, w.Image2));
    QVERIFY(framedOnScreen(watch.shot, w.Image3));
    // No button: the middle column and the right column are white.
    QVERIFY(allColour(watch.shot, w.ReadyButton->geometry(), 0xFFFFFF));
    QVERIFY(allColour(watch.shot, w.StEButton->geometry(), 0xFFFFFF));
    QVERIFY(errors.messages.isEmpty());
}

// While the engine chooses the next stimulus after an answer, the screen
// shows the notice and both plot areas as empty frames.
void ScreenTest::calculatingScreenShowsBothFrames()
{
    ErrorRecorder errors;
    FakeClock clock;
    TFPresent w(std::make_unique<psi::ExperimentSession>(std::string()), clock);
    QImage shot;
    w.session().SetStimulusChooser([&](psi::TPsi& psi) {
        shot = onScreen(w);
        psi.SelectNextX();
    });
    w.show();
    w.activateWindow();
    QTRY_COMPARE_WITH_TIMEOUT(w.session().TrialNo(), 1, 20000);
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTest::mouseClick(w.ReadyButton, Qt::LeftButton);
    QVERIFY(w.St2Button->isVisible());
    QTest::mouseClick(w.St2Button, Qt::LeftButton);
    QCOMPARE(w.session().TrialNo(), 2);

    QVERIFY(!shot.isNull());
    QCOMPARE(shot.size(), w.size());
    QVERIFY(framedOnScreen(shot, w.Image2));
    QVERIFY(framedOnScreen(shot, w.Image3));
    // The notice in the middle, no counter, no button.
    const QRect middle(0, w.height() / 2, w.width(), 40);
    QVERIFY(!allColour(shot, middle, 0xFFFFFF));
    QVERIFY(allColour(shot, QRect(0, 0, 100, 30), 0xFFFFFF));
    QVERIFY(allColour(shot, w.ReadyButton->geometry(), 0xFFFFFF));
    QVERIFY(allColour(shot, w.St2Button->geometry(), 0xFFFFFF));
    QVERIFY(errors.messages.isEmpty());
}

// After the 80th answer: the end notice, both posterior plots, the summary
// plot with its axis labels, and "Close".
void ScreenTest::endScreenShowsTheResults()
{
    ErrorRecorder errors;
    FakeClock clock;
    FakeFileChooser chooser;  // cancels
    FakeUserPrompt prompt;    // and confirms the discarding
    auto session = std::make_unique<psi::ExperimentSession>(std::string());
    // Both series answered in code up to the 80th trial, the 40th of series 2.
    bringToLastTrial(*session, [](int n) { return n <= 40 ? n % 3 - 1 : (n % 5 == 0 ? 1 : 0); });
    TFPresent w(std::move(session), clock);
    w.setFileChooser(&chooser);
    w.setUserPrompt(&prompt);
    w.show();
    w.activateWindow();
    // The session is at trial 80 before the window starts; "Ready" shows
    // that the window has started it.
    QTRY_VERIFY_WITH_TIMEOUT(w.ReadyButton->isVisible(), 20000);
    QCOMPARE(w.session().TrialNo(), 80);
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTest::mouseClick(w.ReadyButton, Qt::LeftButton);
    QTest::mouseClick(w.StEButton, Qt::LeftButton);
    QVERIFY(w.CloseButton->isVisible());
    QCoreApplication::processEvents();
    const QImage shot = onScreen(w);
    if (qEnvironmentVariableIsSet("PSI3_SHOTS"))
        shot.save(qEnvironmentVariable("PSI3_SHOTS") + QStringLiteral("/end-screen.png"));

    QCOMPARE(shot.size(), w.size());
    const QRect summary = w.Image4->geometry();
    // The summary plot's frame (top edge) and its curves and text inside.
    QVERIFY(allColour(shot, QRect(summary.left(), summary.top(), summary.width(), 1), 0));
    QVERIFY(!allColour(shot, summary.adjusted(1, 1, -1, -1), 0xFFFFFF));
    // The axis-end labels below it, the notice at the top left.
    QVERIFY(!allColour(shot, QRect(summary.left(), summary.bottom() + 2, summary.width(), 40), 0xFFFFFF));
    QVERIFY(!allColour(shot, QRect(0, 0, 100, 20), 0xFFFFFF));
    for (const QWidget* plot : {w.Image2, w.Image3}) {
        QVERIFY(!allColour(shot, plot->geometry().adjusted(1, 1, -1, -1), 0xFFFFFF));
        QVERIFY(allColour(shot, QRect(plot->x(), plot->y(), plot->width(), 1), 0));
    }
    QVERIFY(!allColour(shot, w.CloseButton->geometry(), 0xFFFFFF));
    QVERIFY(errors.messages.isEmpty());
}

PSI_GUI_TEST_MAIN(ScreenTest)

#include "screen_test.moc"

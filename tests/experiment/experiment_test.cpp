// The experiment window: layout, first activation, line drawing, labels,
// pauses, the presentation sequence and the answers.
#include "tests/support/guitestmain.h"
#include "tests/support/fakes.h"
#include "tests/support/imagecheck.h"
#include "mainwindow/mainform.h"
#include "tests/support/runs.h"
#include "model/fpcheck.h"
#include "experiment/upresent3cat.h"
#include "ui/labsettings.h"

#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <sys/resource.h>
#include <memory>

Q_DECLARE_METATYPE(psi::Procedure)

namespace {

bool activate(QWidget* w)
{
    w->show();
    QApplication::setActiveWindow(w);
    return QTest::qWaitForWindowActive(w);
}

// Where the window draws the lines: the layout of its stimulus area (the
// whole client area) with its buttons, as it is shown.
psi::ExperimentLayout shownLayout(const TFPresent& w)
{
    return psi::layoutFor(w.Image1->size(), w.ReadyButton->size(), w.St1Button->size());
}
int lineCenter(const TFPresent& w) { return shownLayout(w).xCenter; }
int rowH(const TFPresent& w) { return shownLayout(w).yLineH; }
int rowL(const TFPresent& w) { return shownLayout(w).yLineL; }

// A new session (data files in `dataDir`, none when empty), a
// self-advancing clock and the window.
psi::ExperimentSetup withProcedure(const psi::Procedure& procedure)
{
    psi::ExperimentSetup setup;
    setup.procedure = procedure;
    return setup;
}

struct Rig {
    explicit Rig(std::uint64_t seed = 1234, const QString& dataDir = QString(),
                 const psi::Procedure& procedure = psi::Procedure{})
        : Rig(seed, dataDir, withProcedure(procedure))
    {
    }
    Rig(std::uint64_t seed, const QString& dataDir, const psi::ExperimentSetup& setup)
        : session(new psi::ExperimentSession(QFile::encodeName(dataDir).toStdString(), setup)),
          w(std::unique_ptr<psi::ExperimentSession>(session), clock)
    {
        session->SetSeedSource([seed] { return seed; });
        w.setFileChooser(&chooser);
        w.setUserPrompt(&prompt);
    }
    // Laid out at a fixed client size, without showing the window.
    void layOut(QSize client)
    {
        w.resize(client);
        w.LayOut();
    }
    bool start()
    {
        if (!activate(&w))
            return false;
        // The first activation lays out and starts (or goes on with) the
        // session in one step.
        return QTest::qWaitFor([this] { return w.activated() && session->TrialNo() >= 1; });
    }
    QPushButton* answerButton(int code)
    {
        return code < 0 ? w.St1Button : code == 0 ? w.StEButton : w.St2Button;
    }
    const psi::TPsi& psi1() const { return session->Psi1(); }
    const psi::TPsi& psi2() const { return session->Psi2(); }
    // The engine of the current trial.
    const psi::TPsi& current() const { return session->CurrentSeries() == 1 ? psi1() : psi2(); }
    // The engine of trial n's series.
    const psi::TPsi& ofTrial(int n) const { return session->Order()[std::size_t(n)] == 1 ? psi1() : psi2(); }

    psi::ExperimentSession* session;  // owned by the window
    FakeClock clock;
    FakeFileChooser chooser;
    FakeUserPrompt prompt;
    TFPresent w;
};

class ThrowingChooser : public psi::FileChooser {
public:
    std::optional<QString> chooseSaveFileName(const QString&) override { throw std::runtime_error("the dialog failed"); }
};

// Series 1 for trials 1..40, series 2 for 41..80.
// Before the window starts: a run answered in code up to the 80th trial,
// which the window goes on with.
int codedAnswer(int trial)
{
    return trial <= 40 ? trial % 3 - 1 : 0;
}

void fillToLastTrial(Rig& r)
{
    bringToLastTrial(*r.session, codedAnswer);
}

// A key pressed by the observer: to the window, which hands it to the
// focused control (if any).
void pressKey(QWidget& w, Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier)
{
    QTest::keyClick(w.windowHandle(), key, mods);
}

// Scripted readings, for the exact end of a pause.
class ScriptClock : public psi::Clock {
public:
    explicit ScriptClock(std::vector<psi::Real> r) : readings(std::move(r)) {}
    psi::Real nowMs() const override { return readings.at(next++); }
    std::vector<psi::Real> readings;
    mutable std::size_t next = 0;
};

} // namespace

class ExperimentTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void designBeforeActivation();
    void layoutLeavesWhiteAreaFramesAndNoButtons();
    void firstActivationStartsSecondChangesNothing();
    void lines_data();
    void lines();
    void oddLengthStartsHalfBelow();
    void labels();
    void waitEndsStrictlyAfterItsTime_data();
    void waitEndsStrictlyAfterItsTime();
    void readyPresentsTheTimedSequence_data();
    void readyPresentsTheTimedSequence();
    void aProcedureHidesThePlotsAndAnswersByKey_data();
    void aProcedureHidesThePlotsAndAnswersByKey();
    void answers_data();
    void answers();
    void clickQueuedDuringPresentationIsDiscarded();
    void endOfExperiment_data();
    void endOfExperiment();
    void firstPictureIsTheLaidOutWindow();
    void focusedButtonsAnswerEnterAndSpace_data();
    void focusedButtonsAnswerEnterAndSpace();
    void hiddenReadyTakesNoKeys();
    void heldKeysAnswerOnceAndPressNoReady();
    void noTrialAfterTheEnd();
    void failedChoiceIsShownAndRetried();
    void aStoppingRuleEndsTheSessionAndTheEndSaysWhy();
};

void ExperimentTest::initTestCase()
{
    psi::EnsurePFPsi();
}

void ExperimentTest::designBeforeActivation()
{
    Rig r;
    TFPresent& w = r.w;
    QCOMPARE(w.objectName(), QStringLiteral("FPresent"));
    QCOMPARE(w.windowTitle(), QStringLiteral("Experiment"));
    QCOMPARE(w.ReadyButton->text(), QStringLiteral("Ready"));
    QCOMPARE(w.St1Button->text(), QStringLiteral("St.1 > St.2"));
    QCOMPARE(w.St2Button->text(), QStringLiteral("St.1 < St.2"));
    QCOMPARE(w.StEButton->text(), QStringLiteral("St.1 = St.2"));
    QCOMPARE(w.CloseButton->text(), QStringLiteral("Close"));
    QCOMPARE(w.findChild<QPushButton*>("StEButton"), w.StEButton);
    QCOMPARE(w.findChild<psi::ImageArea*>("Image4"), w.Image4);
    QCOMPARE(w.ReadyButton->size(), QSize(75, 25));
    QCOMPARE(w.St1Button->size(), QSize(89, 25));
    // Tab order: Ready, then Close (the answer buttons take no focus).
    QCOMPARE(w.ReadyButton->nextInFocusChain(), w.St1Button);
    QCOMPARE(w.St1Button->nextInFocusChain(), w.St2Button);
    QCOMPARE(w.St2Button->nextInFocusChain(), w.CloseButton);
    QCOMPARE(w.CloseButton->nextInFocusChain(), w.StEButton);
    for (QPushButton* b : {w.St1Button, w.St2Button, w.StEButton})
        QCOMPARE(b->focusPolicy(), Qt::NoFocus);
    // Stacking: buttons above the plots, the plots above Image1.
    const QObjectList& kids = w.children();
    QVERIFY(kids.indexOf(w.Image1) < kids.indexOf(w.Image2));
    QVERIFY(kids.indexOf(w.Image2) < kids.indexOf(w.Image3));
    QVERIFY(kids.indexOf(w.Image3) < kids.indexOf(w.Image4));
    QVERIFY(kids.indexOf(w.Image4) < kids.indexOf(w.ReadyButton));
    QVERIFY(!w.activated());
}

void ExperimentTest::layoutLeavesWhiteAreaFramesAndNoButtons()
{
    Rig r;
    r.layOut(QSize(800, 574));
    TFPresent& w = r.w;
    QCOMPARE(lineCenter(w), 400);
    QCOMPARE(rowH(w), 268);
    QCOMPARE(rowL(w), 306);
    QCOMPARE(w.Image1->geometry(), QRect(0, 0, 800, 574));
    QCOMPARE(w.Image2->geometry(), QRect(648, 460, 152, 114));
    QCOMPARE(w.Image3->geometry(), QRect(0, 460, 152, 114));
    QCOMPARE(w.Image4->geometry(), QRect(170, 57, 459, 344));
    QCOMPARE(w.ReadyButton->pos(), QPoint(362, 430));
    QCOMPARE(w.St2Button->pos(), QPoint(622, 191));
    QCOMPARE(w.StEButton->pos(), QPoint(622, 287));
    QCOMPARE(w.St1Button->pos(), QPoint(622, 383));
    QCOMPARE(w.CloseButton->pos(), QPoint(725, 0));

    QCOMPARE(w.Image1->image().size(), QSize(800, 574));
    QVERIFY(allWhite(w.Image1->image()));
    QCOMPARE(w.Image2->image().size(), QSize(152, 114));
    QVERIFY(framedWhite(w.Image2->image()));
    QVERIFY(framedWhite(w.Image3->image()));
    QVERIFY(framedWhite(w.Image4->image()));
    QVERIFY(w.Image2->isVisibleTo(&w));
    QVERIFY(w.Image3->isVisibleTo(&w));
    QVERIFY(!w.Image4->isVisibleTo(&w));
    for (QPushButton* b : {w.ReadyButton, w.St1Button, w.St2Button, w.StEButton, w.CloseButton})
        QVERIFY2(!b->isVisibleTo(&w), qPrintable(b->objectName()));
}

void ExperimentTest::firstActivationStartsSecondChangesNothing()
{
    ErrorRecorder errors;
    Rig r(99);
    TFPresent& w = r.w;
    QVERIFY(r.start());
    QVERIFY(w.activated());
    QVERIFY(w.windowTitle().startsWith("Bayesian Adaptive Method for 3 Alternative Forced Choice Task"));
    QVERIFY(w.windowTitle().size() > 62);  // followed by the credit

    // Over the whole available screen, laid out for that client area.
    QCOMPARE(w.frameGeometry().size(), w.screen()->availableGeometry().size());
    const psi::ExperimentLayout l = psi::layoutFor(w.size(), QSize(75, 25), QSize(89, 25));
    QCOMPARE(w.Image1->geometry(), l.image1);
    QCOMPARE(w.Image2->geometry(), l.image2);
    QCOMPARE(w.Image4->geometry(), l.image4);
    QCOMPARE(w.StEButton->pos(), l.stE);

    // Started: counter 1/80, both plots, labels, "Ready" with the focus.
    QCOMPARE(r.session->TrialNo(), 1);
    QVERIFY(showsText(w.Image1->image(), QPoint(0, 0), 15, "1/80"));
    QVERIFY(!framedWhite(w.Image2->image()));
    QVERIFY(!framedWhite(w.Image3->image()));
    QCOMPARE(w.Image2->image(), w.Image3->image());  // same uniform prior
    QVERIFY(w.ReadyButton->isVisible());
    QCOMPARE(QApplication::focusWidget(), w.ReadyButton);
    for (QPushButton* b : {w.St1Button, w.St2Button, w.StEButton, w.CloseButton})
        QVERIFY(!b->isVisible());
    QCOMPARE(r.psi1().X(), r.psi2().X());

    // The series order: the shuffle of the engine's reference with this seed.
    psi::Rng rng(99);
    const psi::SeriesOrderArray expected = psi::ShuffledSeriesOrder(rng);
    QVERIFY(std::equal(expected.begin() + 1, expected.end(), r.session->Order().begin() + 1));
    QCOMPARE(std::count(r.session->Order().begin() + 1, r.session->Order().end(), 1), 40);

    // A second activation changes nothing.
    const QImage i1 = w.Image1->image(), i2 = w.Image2->image();
    const auto order = r.session->Order();
    const QRect ready = w.ReadyButton->geometry();
    const int ix1 = r.psi1().X();
    TMainForm other;
    QVERIFY(activate(&other));
    QVERIFY(activate(&w));
    QCOMPARE(w.Image1->image(), i1);
    QCOMPARE(w.Image2->image(), i2);
    QVERIFY(r.session->Order() == order);
    QCOMPARE(w.ReadyButton->geometry(), ready);
    QCOMPARE(r.session->TrialNo(), 1);
    QCOMPARE(r.psi1().X(), ix1);
    QCOMPARE(r.psi1().NTrial(), 0);
    QVERIFY(errors.messages.isEmpty());
}

void ExperimentTest::lines_data()
{
    QTest::addColumn<bool>("standard");
    QTest::addColumn<int>("len");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    QTest::newRow("standard 200") << true << 200 << 300 << 498;
    QTest::newRow("comparison 170 (ix 0)") << false << 170 << 315 << 483;
    QTest::newRow("comparison 230 (ix 30)") << false << 230 << 285 << 513;
}

void ExperimentTest::lines()
{
    QFETCH(bool, standard);
    QFETCH(int, len);
    QFETCH(int, first);
    QFETCH(int, last);
    Rig r;
    r.layOut(QSize(800, 574));
    TFPresent& w = r.w;
    if (standard)
        w.DrawLineL(len);
    else
        w.DrawLineH(len);
    const int y = standard ? rowL(w) : rowH(w);
    const QImage& img = w.Image1->image();
    QCOMPARE(blackSpan(img, y - 1), std::make_pair(first, last));
    QCOMPARE(blackSpan(img, y), std::make_pair(first, last));
    QCOMPARE(countBlack(img), 2 * (len - 1));  // nothing else
    w.ClearImage1();
    QVERIFY(allWhite(w.Image1->image()));
}

void ExperimentTest::oddLengthStartsHalfBelow()
{
    Rig r;
    r.layOut(QSize(800, 574));
    r.w.DrawLineH(201);
    QCOMPARE(blackSpan(r.w.Image1->image(), rowH(r.w)), std::make_pair(300, 499));
}

void ExperimentTest::labels()
{
    Rig r;
    r.layOut(QSize(800, 574));
    TFPresent& w = r.w;
    w.MarkLH();
    const QImage& img = w.Image1->image();
    // Ink of each label: inside its text box, which has the button's height,
    // its top at the line's row and its middle at the lines' centre.
    psi::Canvas ref(QSize(10, 10));
    ref.setFontHeight(w.ReadyButton->height());
    for (const auto& [y0, text] : {std::pair{rowL(w), QStringLiteral("St.1")}, std::pair{rowH(w), QStringLiteral("St.2")}}) {
        const int tw = ref.textWidth(text);
        const QRect box(lineCenter(w) - tw / 2, y0, tw, 25);
        int minX = 10000, maxX = -1, minY = 10000, maxY = -1;
        for (int y = y0 - 10; y < y0 + 40; ++y)
            for (int x = 300; x < 500; ++x)
                if ((img.pixel(x, y) & 0xFFFFFF) != 0xFFFFFF) {
                    minX = std::min(minX, x);
                    maxX = std::max(maxX, x);
                    minY = std::min(minY, y);
                    maxY = std::max(maxY, y);
                }
        const QRect ink(QPoint(minX, minY), QPoint(maxX, maxY));
        QVERIFY2(box.contains(ink), qPrintable(text));
        QVERIFY(ink.height() >= 10);  // a text of about the button's height
        QVERIFY(std::abs(ink.center().x() - lineCenter(w)) <= 4);
    }
    // Two different texts: "St.1" at the standard, "St.2" at the comparison.
    QVERIFY(img.copy(300, rowL(w), 200, 25) != img.copy(300, rowH(w), 200, 25));
}

void ExperimentTest::waitEndsStrictlyAfterItsTime_data()
{
    QTest::addColumn<QList<double>>("readings");
    QTest::addColumn<int>("reads");
    // Start 100, end 600: a reading of exactly 600 does not end the wait.
    QTest::newRow("lands on the end") << QList<double>{100, 300, 600, 600.001} << 4;
    QTest::newRow("jumps past the end") << QList<double>{100, 599.999, 2000} << 3;
    QTest::newRow("first reading past") << QList<double>{100, 600.5} << 2;
}

void ExperimentTest::waitEndsStrictlyAfterItsTime()
{
    QFETCH(QList<double>, readings);
    QFETCH(int, reads);
    std::vector<psi::Real> rs(readings.begin(), readings.end());
    rs.push_back(1e9L);  // a further reading would be a fault: it ends the wait too late
    ScriptClock clock(rs);
    psi::WaitMs(clock, 500);
    QCOMPARE(static_cast<int>(clock.next), reads);
}

void ExperimentTest::readyPresentsTheTimedSequence_data()
{
    QTest::addColumn<psi::Procedure>("procedure");
    QTest::newRow("the default") << psi::Procedure{};
    psi::Procedure shorter;
    shorter.timingMs = {11, 22, 33, 44, 55};
    QTest::newRow("a procedure's pauses") << shorter;
}

void ExperimentTest::readyPresentsTheTimedSequence()
{
    QFETCH(psi::Procedure, procedure);
    ErrorRecorder errors;
    Rig r(5, QString(), procedure);
    TFPresent& w = r.w;
    QVERIFY(r.start());
    const psi::TPsi* expected = &r.ofTrial(1);
    const int compLen = 170 + 2 * expected->X();

    // What is on the stimulus area at each clock reading.
    enum Seen { White, Standard, Comparison, Other };
    struct Phase {
        Seen seen;
        psi::Real from;
        psi::Real to;
    };
    std::vector<Phase> phases;
    bool controlsHidden = true;
    // Classified from the four line rows; the whole area is scanned only when
    // they change, which is when a drawing happened.
    std::array<std::pair<int, int>, 4> lastRows{};
    Seen lastSeen = Other;
    r.clock.onRead = [&](psi::Real t) {
        const QImage& img = w.Image1->image();
        const std::array<std::pair<int, int>, 4> rows = {blackSpan(img, rowL(w) - 1), blackSpan(img, rowL(w)),
                                                          blackSpan(img, rowH(w) - 1), blackSpan(img, rowH(w))};
        if (phases.empty() || rows != lastRows) {
            lastRows = rows;
            const std::pair<int, int> standard{lineCenter(w) - 100, lineCenter(w) + 98};
            const std::pair<int, int> comparison{lineCenter(w) - compLen / 2, lineCenter(w) - compLen / 2 + compLen - 2};
            const int black = countBlack(img);
            lastSeen = Other;
            if (allWhite(img))
                lastSeen = White;
            else if (black == 2 * 199 && rows[0] == standard && rows[1] == standard)
                lastSeen = Standard;
            else if (black == 2 * (compLen - 1) && rows[2] == comparison && rows[3] == comparison)
                lastSeen = Comparison;
        }
        const Seen s = lastSeen;
        if (phases.empty() || phases.back().seen != s)
            phases.push_back({s, t, t});
        else
            phases.back().to = t;
        controlsHidden = controlsHidden && !w.ReadyButton->isVisible() && !w.Image2->isVisible()
            && !w.Image3->isVisible() && !w.St1Button->isVisible() && !w.StEButton->isVisible()
            && !w.St2Button->isVisible();
    };
    QTest::mouseClick(w.ReadyButton, Qt::LeftButton);
    r.clock.onRead = nullptr;

    QCOMPARE(&r.current(), expected);
    QVERIFY(controlsHidden);
    const psi::Procedure::Timing& t = procedure.timingMs;
    const std::vector<std::pair<Seen, int>> nominal = {
        {White, t.blankBefore}, {Standard, t.standard}, {White, t.gap}, {Comparison, t.comparison}, {White, t.blankAfter}};
    QCOMPARE(phases.size(), nominal.size());
    for (std::size_t p = 0; p < phases.size(); ++p) {
        QCOMPARE(phases[p].seen, nominal[p].first);
        // The span of readings a phase was seen in: its pause's readings,
        // which run from the start reading to the first one past the end.
        const psi::Real lasted = phases[p].to - phases[p].from;
        QVERIFY2(lasted >= nominal[p].second && lasted <= nominal[p].second + 1,
                 qPrintable(QString("phase %1 lasted %2").arg(p + 1).arg(static_cast<double>(lasted))));
    }
    // Then the three answer buttons, without the focus; "Ready" and the plots stay hidden.
    QVERIFY(w.St1Button->isVisible() && w.StEButton->isVisible() && w.St2Button->isVisible());
    QVERIFY(!w.ReadyButton->isVisible() && !w.Image2->isVisible() && !w.Image3->isVisible());
    QVERIFY(QApplication::focusWidget() != w.St1Button && QApplication::focusWidget() != w.StEButton
            && QApplication::focusWidget() != w.St2Button);
    QVERIFY(allWhite(w.Image1->image()));
    QVERIFY(errors.messages.isEmpty());
}

// A procedure that hides the posterior plots from the observer and answers
// by keys: no plot on any "Ready" screen (the end screen shows them), each
// key answers like its button, other keys do nothing.  Its lines are drawn
// as the session gives them (in pixels, from visual angles at the display
// typed in, shifted by the trial's jitter), and its rows record them.
void ExperimentTest::aProcedureHidesThePlotsAndAnswersByKey_data()
{
    QTest::addColumn<psi::Procedure>("procedure");
    QTest::addColumn<int>("trials");  // answered here
    // Two series of 10 trials of a 150-pixel standard on a coarser grid.
    psi::Procedure p;
    p.trialsPerSeries = p.minTrials = 10;
    p.standard = 150;
    p.comparisons = {120, 180, 4};
    p.mean = {120, 180, 2};
    p.sigma = {1, 20, 1};
    p.criterion = {1, 10, 1};
    p.timingMs = {1, 1, 1, 1, 1};
    p.observerSeesPosterior = false;
    p.answerKeys = std::array<std::string, 3>{"Left", "Down", "Right"};
    QTest::newRow("pixels") << p << 3;
    psi::Procedure jittered = p;
    jittered.positionJitterPx = 40;
    QTest::newRow("pixels shifted by up to 40") << jittered << 6;
    // 5 degrees, and 4 to 6 degrees in steps of 6 arcmin: about 2 pixels
    // apart at the display of the set-up below.
    psi::Procedure angles = p;
    angles.unit = psi::Procedure::Unit::Arcmin;
    angles.standard = 300;
    angles.comparisons = {240, 360, 6};
    angles.mean = {240, 360, 6};
    QTest::newRow("visual angles, to the end") << angles << 20;
}

void ExperimentTest::aProcedureHidesThePlotsAndAnswersByKey()
{
    QFETCH(psi::Procedure, procedure);
    QFETCH(int, trials);
    QTemporaryDir dir;
    psi::ExperimentSetup setup = withProcedure(procedure);
    // Half a millimetre per pixel, 57 cm away.
    setup.screenWidthMm = 0.5 * QGuiApplication::primaryScreen()->geometry().width();
    setup.viewingDistanceCm = 57;
    Rig r(5, dir.path(), setup);
    TFPresent& w = r.w;
    // The first columns of the standard's and the comparison's rows while
    // each is shown.
    int standardAt = -1, comparisonAt = -1;
    r.clock.onRead = [&](psi::Real) {
        const QImage& img = w.Image1->image();
        if (const int x = blackSpan(img, rowL(w)).first; x >= 0)
            standardAt = x;
        if (const int x = blackSpan(img, rowH(w)).first; x >= 0)
            comparisonAt = x;
    };
    QVERIFY(r.start());
    QCOMPARE(r.session->Trials(), 20);
    QVERIFY(showsText(w.Image1->image(), QPoint(0, 0), 15, "1/20"));
    const std::string csv = r.session->DataPath();
    r.chooser.answers = {dir.filePath("results")};
    const struct {
        Qt::Key key;
        int answer;
    } presses[] = {{Qt::Key_Left, -1}, {Qt::Key_Down, 0}, {Qt::Key_Right, 1}};
    std::vector<int> shifts;
    for (int trial = 1; trial <= trials; ++trial) {
        const auto& press = presses[(trial - 1) % 3];
        QVERIFY(w.ReadyButton->isVisible());
        QVERIFY(!w.Image2->isVisible() && !w.Image3->isVisible());
        const psi::TPsi& engine = r.current();
        const int before = engine.NTrial();
        const int standardPx = r.session->StandardPx(), comparisonPx = r.session->ComparisonPx();
        const int shift = r.session->JitterPx();
        QTest::mouseClick(w.ReadyButton, Qt::LeftButton);
        QVERIFY(w.St1Button->isVisible());
        // Both lines where drawLine puts them, moved by the trial's shift.
        QCOMPARE(standardAt, lineCenter(w) - standardPx / 2 + shift);
        QCOMPARE(comparisonAt, lineCenter(w) - comparisonPx / 2 + shift);
        shifts.push_back(standardAt - (lineCenter(w) - standardPx / 2));
        QTest::keyClick(&w, Qt::Key_Up);  // not an answer key
        QCOMPARE(engine.NTrial(), before);
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &w, press.key);
        QCOMPARE(engine.NTrial(), before + 1);
        QCOMPARE(engine.Trial(before + 1).irrec, press.answer);
        QCOMPARE(r.session->Answered(), trial);
        if (r.session->Finished())
            break;
        QCOMPARE(r.session->TrialNo(), trial + 1);
        // Keys while the buttons are hidden answer nothing.
        QTest::keyClick(&w, press.key);
        QCOMPARE(r.session->Answered(), trial);
    }
    const psi::Design design = psi::DesignOf(procedure);
    const psi::TrialData rows = psi::ParseTrialData(psi::ReadSmallFile(csv), csv, nullptr, &design);
    QCOMPARE(rows.rows.size(), shifts.size());
    QCOMPARE(rows.withStimuli, procedure.unit == psi::Procedure::Unit::Arcmin || procedure.positionJitterPx > 0);
    for (std::size_t i = 0; i < shifts.size(); ++i)
        QCOMPARE(rows.rows[i].stimuli ? rows.rows[i].stimuli->jitterPx : 0, shifts[i]);
    if (procedure.positionJitterPx > 0) {
        // Not all in one place.
        QVERIFY(std::count(shifts.begin(), shifts.end(), shifts[0]) < int(shifts.size()));
    }
    if (trials == 20) {
        // The end screen shows the plots; the results are saved.
        QVERIFY(r.session->Finished() && r.session->Closed());
        QVERIFY(w.Image2->isVisible() && w.Image3->isVisible());
        QVERIFY(QFileInfo(dir.filePath("results")).size() > 0);
    } else {
        QVERIFY(!w.Image2->isVisible() && !w.Image3->isVisible());
        QVERIFY(showsText(w.Image1->image(), QPoint(0, 0), 15, QString("%1/20").arg(trials + 1)));
    }
    QVERIFY(r.prompt.errors.isEmpty());
}

void ExperimentTest::answers_data()
{
    QTest::addColumn<int>("code");
    QTest::newRow("St.1 > St.2 gives -1") << -1;
    QTest::newRow("St.1 = St.2 gives 0") << 0;
    QTest::newRow("St.1 < St.2 gives +1") << 1;
}

void ExperimentTest::answers()
{
    QFETCH(int, code);
    ErrorRecorder errors;
    Rig r(11);
    TFPresent& w = r.w;
    QVERIFY(r.start());
    const bool first = r.session->Order()[1] == 1;
    const psi::TPsi& answered = first ? r.psi1() : r.psi2();
    const psi::TPsi& other = first ? r.psi2() : r.psi1();
    const int ix = answered.X();
    const int otherIx = other.X();

    QTest::mouseClick(w.ReadyButton, Qt::LeftButton);
    QTest::mouseClick(r.answerButton(code), Qt::LeftButton);

    QCOMPARE(answered.NTrial(), 1);
    QCOMPARE(answered.Trial(1).irrec, code);
    QCOMPARE(answered.Trial(1).ixrec, ix);
    QCOMPARE(other.NTrial(), 0);
    QCOMPARE(other.X(), otherIx);  // the other series keeps its stimulus
    QCOMPARE(r.session->TrialNo(), 2);
    QVERIFY(showsText(w.Image1->image(), QPoint(0, 0), 15, "2/80"));
    QVERIFY(!w.St1Button->isVisible() && !w.StEButton->isVisible() && !w.St2Button->isVisible());
    QVERIFY(w.Image2->isVisible() && w.Image3->isVisible());
    QVERIFY(w.ReadyButton->isVisible());
    QCOMPARE(QApplication::focusWidget(), w.ReadyButton);
    // The answered series' plot has changed, the other's has not.
    QVERIFY(w.Image2->image() != w.Image3->image());
    QVERIFY(errors.messages.isEmpty());
}

void ExperimentTest::clickQueuedDuringPresentationIsDiscarded()
{
    ErrorRecorder errors;
    Rig r(3);
    TFPresent& w = r.w;
    QVERIFY(r.start());
    const psi::TPsi& cur = r.ofTrial(1);

    // While the standard line is shown the observer clicks where
    // "St.1 > St.2" will appear; the click waits in the queue.
    bool posted = false;
    r.clock.onRead = [&](psi::Real) {
        if (posted || allWhite(w.Image1->image()))
            return;
        posted = true;
        QWindow* win = w.windowHandle();
        const QPointF at = QRectF(w.St1Button->geometry()).center();
        const QPointF global = w.mapToGlobal(at);
        QCoreApplication::postEvent(win, new QMouseEvent(QEvent::MouseButtonPress, at, at, global, Qt::LeftButton,
                                                         Qt::LeftButton, Qt::NoModifier));
        QCoreApplication::postEvent(win, new QMouseEvent(QEvent::MouseButtonRelease, at, at, global,
                                                         Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
        QCoreApplication::postEvent(win, new QKeyEvent(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " "));
    };
    QTest::mouseClick(w.ReadyButton, Qt::LeftButton);
    r.clock.onRead = nullptr;
    QVERIFY(posted);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();

    // Not taken: no record, the buttons still wait for an answer.
    QCOMPARE(cur.NTrial(), 0);
    QCOMPARE(r.session->TrialNo(), 1);
    QVERIFY(w.St1Button->isVisible());

    // A click made now is taken.
    QTest::mouseClick(w.St2Button, Qt::LeftButton);
    QCOMPARE(cur.NTrial(), 1);
    QCOMPARE(cur.Trial(1).irrec, 1);
    QCOMPARE(r.session->TrialNo(), 2);
    QVERIFY(errors.messages.isEmpty());
}

void ExperimentTest::endOfExperiment_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("saved");
    QTest::addColumn<bool>("closeShown");
    QTest::newRow("saved") << "save" << true << true;
    QTest::newRow("cancelled, discarding confirmed") << "discard" << false << true;
    QTest::newRow("cancelled, No, then saved") << "no-then-save" << true << true;
    QTest::newRow("the dialog fails") << "throw" << false << false;
    QTest::newRow("the disk fills up at the last answer, then saved") << "full-disk" << true << true;
    QTest::newRow("the data file's disk stays full") << "stays-full" << true << true;
    QTest::newRow("saved, the session file cannot be replaced") << "unmarkable" << true << true;
}

// The answer to trial 80, after 79 answers given to the run in code.
void ExperimentTest::endOfExperiment()
{
    QFETCH(QString, how);
    QFETCH(bool, saved);
    QFETCH(bool, closeShown);
    ErrorRecorder errors;
    QTemporaryDir dir;
    const QString path = dir.filePath("results");
    Rig r(17, dir.path());
    ThrowingChooser throwing;
    if (how == "save") {
        r.chooser.answers = {path};
    } else if (how == "discard") {
        r.chooser.answers = {QString()};
        r.prompt.discardAnswers = {true};
    } else if (how == "no-then-save") {
        r.chooser.answers = {QString(), path};
        r.prompt.discardAnswers = {false};
    } else if (how == "full-disk" || how == "stays-full" || how == "unmarkable") {
        r.chooser.answers = {path};
    } else {
        r.w.setFileChooser(&throwing);
    }
    TFPresent& w = r.w;
    // Series 1 first, then series 2; 79 answers already given, and on disk.
    bringToLastTrial(*r.session, codedAnswer);
    const std::string sessionPath = r.session->DataPath().substr(0, r.session->DataPath().size() - 4) + ".session";
    QVERIFY(r.start());
    QCOMPARE(r.session->TrialNo(), 80);
    const int ixBefore = r.psi2().X();
    QTest::mouseClick(w.ReadyButton, Qt::LeftButton);
    QCOMPARE(&r.current(), &r.psi2());
    const QString dataPath = w.dataFilePath();
    const QByteArray rowsBefore = readAll(dataPath);
    const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
    if (how == "full-disk" || how == "stays-full") {
        // The last row's write stops after 10 bytes, as on a full disk; the
        // limit goes again when the save dialog opens, or stays (the small
        // results and session files still fit).
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{static_cast<rlim_t>(rowsBefore.size() + 10), RLIM_INFINITY};
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        if (how == "full-disk")
            r.chooser.beforeAnswer = [none] { ::setrlimit(RLIMIT_FSIZE, &none); };
    } else if (how == "unmarkable") {
        // A folder where the session file was: it cannot be replaced.
        r.chooser.beforeAnswer = [sessionPath] {
            QFile::remove(QString::fromStdString(sessionPath));
            QDir().mkdir(QString::fromStdString(sessionPath));
        };
    }
    QTest::mouseClick(w.St2Button, Qt::LeftButton);
    ::setrlimit(RLIMIT_FSIZE, &none);

    QCOMPARE(r.psi2().NTrial(), 40);
    QCOMPARE(r.psi2().Trial(40).irrec, 1);
    QCOMPARE(r.psi2().X(), ixBefore);
    QCOMPARE(r.session->TrialNo(), 80);
    QVERIFY(!w.ReadyButton->isVisible());
    QVERIFY(!w.St1Button->isVisible() && !w.StEButton->isVisible() && !w.St2Button->isVisible());

    // The notice replaces the counter; nothing of the trials remains above
    // the summary plot's labels.
    const QImage& img = w.Image1->image();
    QVERIFY(showsText(img, QPoint(0, 0), 15, QStringLiteral("The Experiment Ended")));
    psi::Canvas ref(QSize(10, 10));
    ref.setFontSize(15);
    const QRect notice(0, 0, ref.textWidth("The Experiment Ended"), ref.textHeight());
    const QRect plot = w.Image4->geometry();
    for (int y = 0; y < plot.bottom() + 3; ++y)
        for (int x = 0; x < img.width(); ++x)
            if (!notice.contains(x, y))
                QVERIFY2((img.pixel(x, y) & 0xFFFFFF) == 0xFFFFFF, qPrintable(QString("%1,%2").arg(x).arg(y)));
    // The axis-end labels below the summary plot, the plots in their places.
    QVERIFY(!allColour(img, QRect(plot.left(), plot.bottom() + 4, plot.width(), 40), 0xFFFFFF));
    QVERIFY(w.Image2->isVisible() && w.Image3->isVisible() && w.Image4->isVisible());
    QVERIFY(!framedWhite(w.Image4->image()));
    QVERIFY(!showsText(w.Image4->image(), QPoint(0, 0), 12, "I am calculating"));

    QCOMPARE(QFile::exists(path), saved);
    if (saved) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), psi::FormatResultsFile(psi::seriesRecords(r.psi1()), psi::seriesRecords(r.psi2()), QLocale()));
    }
    QCOMPARE(w.CloseButton->isVisible(), closeShown);
    QCOMPARE(errors.messages.size(), how == "throw" ? 1 : 0);
    if (how == "throw")
        QCOMPARE(errors.messages.first(), QStringLiteral("the dialog failed"));

    // The trial data: complete once saved, gone once discarded (the question
    // said so), still resumable when the save failed: then the window still
    // holds it, and no other program can take it.
    int inUse = 0;
    const auto unfinished = psi::FindUnfinishedSessions(QFile::encodeName(dir.path()).toStdString(), &inUse);
    const bool sessionExists = QFile::exists(QString::fromStdString(sessionPath));
    const std::string resultsFile = QFile::encodeName(QFileInfo(path).absoluteFilePath()).toStdString();
    if (how == "full-disk" || how == "stays-full") {
        // The row that did not fit was said once; it was written at the save
        // once the disk had room, else the session file names it.  The saved
        // results mark the session complete either way.
        QCOMPARE(r.prompt.errors.size(), 1);
        QVERIFY2(r.prompt.errors[0].contains("trial 80"), qPrintable(r.prompt.errors[0]));
        QVERIFY(sessionExists && unfinished.empty());
        const psi::StoredSession done = psi::LoadStoredSession(sessionPath);
        QVERIFY(done.info.complete);
        QCOMPARE(done.info.resultsFile, resultsFile);
        if (how == "full-disk") {
            QCOMPARE(done.data.rows.size(), std::size_t(80));
            QVERIFY(readAll(dataPath).startsWith(rowsBefore));
            QVERIFY(done.info.rowsMissing.empty());
        } else {
            QCOMPARE(readAll(dataPath), rowsBefore);
            QCOMPARE(done.info.rowsMissing, std::vector<int>{80});
            QVERIFY(!done.info.rowsMissingReason.empty());
        }
    } else if (how == "unmarkable") {
        // Told where the results are and that the next start marks the
        // session complete; never advised to delete anything.
        QCOMPARE(r.prompt.errors.size(), 1);
        const QString& said = r.prompt.errors[0];
        QVERIFY2(said.contains(QFileInfo(path).absoluteFilePath()) && said.contains("offers to mark it complete"),
                 qPrintable(said));
        QVERIFY2(!said.contains("discard", Qt::CaseInsensitive) && !said.contains("delete", Qt::CaseInsensitive),
                 qPrintable(said));
        QCOMPARE(psi::SavedResultsOf(dataPath), QFileInfo(path).absoluteFilePath());
        psi::ForgetSavedResults(dataPath);
    } else if (saved) {
        QVERIFY(sessionExists && unfinished.empty());
        QCOMPARE(psi::LoadStoredSession(sessionPath).data.rows.size(), std::size_t(80));
    } else if (how == "discard") {
        QVERIFY(!sessionExists);
        QVERIFY(r.prompt.questions.first().contains("trial data file"));
    } else {
        QVERIFY(unfinished.empty());
        QCOMPARE(inUse, 1);
        const std::string csv = psi::DataPathOf(sessionPath);
        QCOMPARE(psi::ParseTrialData(psi::ReadSmallFile(csv), csv).rows.size(), std::size_t(80));
        QVERIFY(!psi::ParseSessionFile(psi::ReadSmallFile(sessionPath), sessionPath).complete);
    }
}

// The window appears for the first time already over the available screen
// area, laid out, with no button showing: never in its design place.
void ExperimentTest::firstPictureIsTheLaidOutWindow()
{
    ErrorRecorder errors;
    Rig r;
    TFPresent& w = r.w;
    w.winId();  // creates the window handle before the first show
    struct FirstExpose : QObject {
        TFPresent* w;
        bool seen = false;
        QRect frame, image1;
        QSize client;
        QStringList visible;
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() == QEvent::Expose && !seen) {
                seen = true;
                frame = w->frameGeometry();
                client = w->size();
                image1 = w->Image1->geometry();
                for (QWidget* c : w->findChildren<QWidget*>())
                    if (c->isVisibleTo(w) && !c->inherits("psi::ImageArea"))
                        visible.append(c->objectName());
            }
            return false;
        }
    } watch;
    watch.w = &w;
    w.windowHandle()->installEventFilter(&watch);
    QVERIFY(r.start());
    QVERIFY(watch.seen);
    const QRect available = w.screen()->availableGeometry();
    QCOMPARE(watch.frame, available);
    QCOMPARE(watch.image1, QRect(QPoint(0, 0), watch.client));
    QCOMPARE(watch.visible, QStringList());
    // The first activation still laid it out and started the experiment.
    QVERIFY(w.activated());
    QCOMPARE(w.frameGeometry(), available);
    QCOMPARE(w.Image1->geometry(), watch.image1);
    QVERIFY(w.ReadyButton->isVisible());
    QVERIFY(errors.messages.isEmpty());
}

void ExperimentTest::focusedButtonsAnswerEnterAndSpace_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::newRow("Space") << int(Qt::Key_Space) << int(Qt::NoModifier);
    QTest::newRow("Return") << int(Qt::Key_Return) << int(Qt::NoModifier);
    QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier);
}

// "Ready" with the focus starts the trial on each key.  ("Close" of both
// windows and "GO": the main window's test.)
void ExperimentTest::focusedButtonsAnswerEnterAndSpace()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    ErrorRecorder errors;
    Rig r(8);
    TFPresent& w = r.w;
    QVERIFY(r.start());
    QCOMPARE(QApplication::focusWidget(), w.ReadyButton);
    pressKey(w, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(&r.current(), &r.ofTrial(1));
    QVERIFY(w.St1Button->isVisible() && !w.ReadyButton->isVisible());
    QVERIFY(errors.messages.isEmpty());
}

// Once "Ready" is hidden, keys neither replay the presentation nor give an
// answer: no hidden control has the focus.
void ExperimentTest::hiddenReadyTakesNoKeys()
{
    ErrorRecorder errors;
    Rig r(21);
    TFPresent& w = r.w;
    QVERIFY(r.start());
    const psi::TPsi& cur = r.ofTrial(1);
    QTest::mouseClick(w.ReadyButton, Qt::LeftButton);
    QVERIFY(w.St1Button->isVisible());
    QWidget* focus = QApplication::focusWidget();
    QVERIFY2(!focus || focus->isVisible(), focus ? qPrintable(focus->objectName()) : "");

    const long reads = r.clock.reads();
    for (Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter, Qt::Key_Tab, Qt::Key_Space})
        pressKey(w, key);
    QCOMPARE(r.clock.reads(), reads);  // no presentation ran
    QCOMPARE(cur.NTrial(), 0);
    QVERIFY(w.St1Button->isVisible() && w.StEButton->isVisible() && w.St2Button->isVisible());
    QVERIFY(!w.ReadyButton->isVisible());

    // Even a key sent to the hidden button itself does nothing.
    QTest::keyClick(w.ReadyButton, Qt::Key_Space);
    QCOMPARE(r.clock.reads(), reads);

    QTest::mouseClick(w.StEButton, Qt::LeftButton);
    QCOMPARE(cur.NTrial(), 1);
    QCOMPARE(r.session->TrialNo(), 2);
    QCOMPARE(QApplication::focusWidget(), w.ReadyButton);
    QVERIFY(errors.messages.isEmpty());
}

// A key held down repeats: the repeats neither press "Ready" (Return and
// Space press it when it has the focus) nor answer; an answer key answers
// once per trial, and keys after it answer nothing until the next trial's
// buttons are shown.
void ExperimentTest::heldKeysAnswerOnceAndPressNoReady()
{
    ErrorRecorder errors;
    psi::Procedure p;
    p.timingMs = {1, 1, 1, 1, 1};
    p.answerKeys = std::array<std::string, 3>{"Left", "Down", "Right"};
    Rig r(8, QString(), p);
    TFPresent& w = r.w;
    QVERIFY(r.start());
    auto held = [](QWidget* to, Qt::Key key) {
        for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease, QEvent::KeyPress}) {
            QKeyEvent e(type, key, Qt::NoModifier, QString(), /*autorep=*/true);
            QApplication::sendEvent(to, &e);
        }
    };
    QCOMPARE(QApplication::focusWidget(), w.ReadyButton);
    const long reads = r.clock.reads();
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space, Qt::Key_Left})
        held(w.ReadyButton, key);
    QCOMPARE(r.clock.reads(), reads);  // no presentation ran
    QVERIFY(w.ReadyButton->isVisible() && !w.St1Button->isVisible());

    QTest::mouseClick(w.ReadyButton, Qt::LeftButton);
    QVERIFY(w.St1Button->isVisible());
    for (const Qt::Key key : {Qt::Key_Left, Qt::Key_Down, Qt::Key_Right})
        held(&w, key);
    QCOMPARE(r.session->Answered(), 0);
    QVERIFY(w.St1Button->isVisible());

    pressKey(w, Qt::Key_Down);
    QCOMPARE(r.session->Answered(), 1);
    QCOMPARE(r.ofTrial(1).Trial(1).irrec, 0);
    // A second answer before the next trial's buttons, by key or by a
    // click that reaches a hidden button all the same: nothing.
    pressKey(w, Qt::Key_Left);
    w.St2Button->click();
    QCOMPARE(r.session->Answered(), 1);
    QCOMPARE(r.session->TrialNo(), 2);
    QVERIFY(w.ReadyButton->isVisible());
    QVERIFY(errors.messages.isEmpty());
}

// After the 80th answer no key and no call starts a trial; "Close" answers
// Enter once it has the focus.
void ExperimentTest::noTrialAfterTheEnd()
{
    ErrorRecorder errors;
    QTemporaryDir dir;
    Rig r(17);
    r.chooser.answers = {dir.filePath("results")};
    TFPresent& w = r.w;
    QSignalSpy closeSpy(&w, &TFPresent::closeRequested);
    fillToLastTrial(r);
    QVERIFY(r.start());
    QTest::mouseClick(w.ReadyButton, Qt::LeftButton);
    QTest::mouseClick(w.St2Button, Qt::LeftButton);
    QVERIFY(w.CloseButton->isVisible());
    const QImage endScreen = w.Image1->image();
    const long reads = r.clock.reads();

    for (Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space})
        pressKey(w, key);
    w.ReadyButton->click();  // a click that reaches the hidden button
    QTest::keyClick(w.ReadyButton, Qt::Key_Space);

    QCOMPARE(r.clock.reads(), reads);
    QCOMPARE(r.session->TrialNo(), 80);
    QCOMPARE(r.psi1().NTrial(), 40);
    QCOMPARE(r.psi2().NTrial(), 40);
    QCOMPARE(w.Image1->image(), endScreen);
    QVERIFY(!w.ReadyButton->isVisible());
    QCOMPARE(closeSpy.count(), 0);
    QVERIFY(errors.messages.isEmpty());

    w.CloseButton->setFocus();
    pressKey(w, Qt::Key_Return);
    QCOMPARE(closeSpy.count(), 1);
}

// A failing stimulus choice after an answer: the error is shown, the answer
// stays recorded once, and "Ready" tries the choice again before the next
// trial is presented.
void ExperimentTest::failedChoiceIsShownAndRetried()
{
    ErrorRecorder errors;
    Rig r(31);
    TFPresent& w = r.w;
    int failures = 1;
    int choices = 0;
    r.session->SetStimulusChooser([&](psi::TPsi& psi) {
        ++choices;
        if (failures > 0) {
            --failures;
            throw psi::FloatingPointError("SelectNextX: invalid operation");
        }
        psi.SelectNextX();
    });
    QVERIFY(r.start());
    const psi::TPsi& answered = r.ofTrial(1);
    const int ix = answered.X();
    QTest::mouseClick(w.ReadyButton, Qt::LeftButton);
    QTest::mouseClick(w.St2Button, Qt::LeftButton);

    QCOMPARE(errors.messages.size(), 1);
    QVERIFY(errors.messages[0].startsWith("SelectNextX: invalid operation"));
    QVERIFY(errors.messages[0].contains("Ready"));
    QCOMPARE(answered.NTrial(), 1);
    QCOMPARE(answered.Trial(1).ixrec, ix);
    QCOMPARE(answered.Trial(1).irrec, 1);
    QCOMPARE(r.session->TrialNo(), 1);
    QVERIFY(w.ReadyButton->isVisible());
    QCOMPARE(QApplication::focusWidget(), w.ReadyButton);
    QVERIFY(!w.St1Button->isVisible() && !w.StEButton->isVisible() && !w.St2Button->isVisible());

    // "Ready" retries the choice: no presentation, the next trial is offered.
    const long reads = r.clock.reads();
    QTest::mouseClick(w.ReadyButton, Qt::LeftButton);
    QCOMPARE(choices, 2);
    QCOMPARE(r.clock.reads(), reads);
    QCOMPARE(r.session->TrialNo(), 2);
    QVERIFY(showsText(w.Image1->image(), QPoint(0, 0), 15, "2/80"));
    QCOMPARE(answered.NTrial(), 1);
    QVERIFY(w.ReadyButton->isVisible());
    QCOMPARE(errors.messages.size(), 1);

    // Its stimulus is the one an undisturbed run chooses.
    psi::TPsi fresh;
    fresh.SelectNextX();
    fresh.UpdatePosterior(1);
    fresh.SelectNextX();
    QCOMPARE(answered.X(), fresh.X());

    // And the experiment goes on.
    const psi::TPsi& second = r.ofTrial(2);
    const int before = second.NTrial();
    QTest::mouseClick(w.ReadyButton, Qt::LeftButton);
    QTest::mouseClick(w.St1Button, Qt::LeftButton);
    QCOMPARE(second.NTrial(), before + 1);
    QCOMPARE(r.psi1().NTrial() + r.psi2().NTrial(), 2);
    QCOMPARE(r.session->TrialNo(), 3);
    QCOMPARE(errors.messages.size(), 1);
}

// Stopped once both series have 20 answers and the Mean's interval is at
// most 50 wide, which it is by then: with series 1 first, the session ends
// at trial 60 of 80, and the end screen says so below its notice.
void ExperimentTest::aStoppingRuleEndsTheSessionAndTheEndSaysWhy()
{
    psi::Procedure p;
    p.name = "stop-at-60";
    p.minTrials = 20;
    p.stopInterval = psi::Procedure::IntervalTarget{"mean", 0.95, 50};
    Rig r(3, QString(), p);
    r.session->Start(seriesOneThenTwo(), {});
    while (r.session->TrialNo() < 60) {
        r.session->Answer(codedAnswer(r.session->TrialNo()), {});
        r.session->ChooseNext();
    }
    QVERIFY(r.start());
    QCOMPARE(r.session->Trials(), 80);
    QVERIFY(showsText(r.w.Image1->image(), QPoint(0, 0), 15, QStringLiteral("60/80")));
    QTest::mouseClick(r.w.ReadyButton, Qt::LeftButton);
    QTest::mouseClick(r.w.StEButton, Qt::LeftButton);

    QVERIFY(r.session->Finished());
    QVERIFY(r.session->EndedByRule());
    QCOMPARE(r.session->Answered(), 60);
    const QString why = QString::fromStdString(r.session->EndDescription());
    QVERIFY2(why.startsWith("after 60 of 80 trials: the 0.95 interval of Mean is ") && why.endsWith("the target at most 50"),
             qPrintable(why));
    const QImage& img = r.w.Image1->image();
    QVERIFY(showsText(img, QPoint(0, 0), 15, QStringLiteral("The Experiment Ended")));
    psi::Canvas ref(QSize(10, 10));
    ref.setFontSize(15);
    QVERIFY(showsText(img, QPoint(0, ref.textHeight()), 12, QStringLiteral("The session ended %1.").arg(why)));
    // The end screen as ever: the plots, the save dialog (cancelled, the
    // results discarded as confirmed), "Close".
    QVERIFY(r.w.Image2->isVisible() && r.w.Image3->isVisible() && r.w.Image4->isVisible());
    QCOMPARE(r.chooser.calls, 1);
    QVERIFY(r.w.CloseButton->isVisible());
    QVERIFY(!r.w.ReadyButton->isVisible());
}

PSI_GUI_TEST_MAIN(ExperimentTest)

#include "experiment_test.moc"

// The program shell: main window, activation, "GO", "Close", failures,
// fonts and the start without a display.
#include "tests/support/guitestmain.h"
#include "tests/support/fakes.h"
#include "mainwindow/mainform.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QProcess>
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <stdexcept>

namespace {

const QStringList kInstructions = {
    QStringLiteral(" "),
    QStringLiteral("After you click the GO Button, calculation of probabilities will start."),
    QStringLiteral(" "),
    QStringLiteral("Please wait, until the calculation ends."),
};

QStringList memoLines(const TMainForm& f)
{
    return f.Memo1->toPlainText().split(QLatin1Char('\n'));
}

bool activate(QWidget* w)
{
    w->show();
    QApplication::setActiveWindow(w);
    return QTest::qWaitForWindowActive(w);
}

// A window that is no form of the program (a dialog, or another program).
class Stranger : public QWidget {
public:
    Stranger() { resize(100, 100); }
};

// An object whose event handler fails as an engine would.  (A custom event:
// unwinding out of Qt's own input handling would leak inside Qt.)
class Thrower : public QObject {
public:
    static constexpr QEvent::Type kFail = QEvent::User;
    bool event(QEvent* e) override
    {
        if (e->type() == kFail)
            throw std::out_of_range("TPsi::Trial: index 41 out of range");
        return QObject::event(e);
    }
};

// A display number no X server has taken on this machine (no lock file, no
// socket), so that connecting to it fails.
QString displayWithoutServer()
{
    for (int n = 97; n < 1000; ++n)
        if (!QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n))
            && !QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)))
            return QStringLiteral(":%1").arg(n);
    return QStringLiteral(":1000");
}

} // namespace

class MainFormTest : public QObject {
    Q_OBJECT
private slots:
    void designAndFirstActivation();
    void activationOnlyFromAnotherForm();
    void fontFallsBackToIpaGothic();
    void designPixelsAreDevicePixels();
    void goPreparesEnginesAndOpensExperiment();
    void closeBeforeGoEndsProgram();
    void focusedButtonsAnswerEnter_data();
    void focusedButtonsAnswerEnter();
    void exceptionFromHandlerIsShownAndProgramGoesOn();
    void noDisplay_data();
    void noDisplay();
    void unknownArgumentsAreRefused_data();
    void unknownArgumentsAreRefused();
};

void MainFormTest::designAndFirstActivation()
{
    TMainForm f;
    QCOMPARE(f.size(), QSize(545, 269));
    QCOMPARE(f.GOButton->geometry(), QRect(144, 136, 75, 25));
    QCOMPARE(f.CloseButton->geometry(), QRect(304, 136, 75, 25));
    QCOMPARE(f.Memo1->geometry(), QRect(56, 24, 433, 89));
    QCOMPARE(f.Memo1->toPlainText(), QStringLiteral("Memo1"));
    QVERIFY(!f.Memo1->isReadOnly());
    QCOMPARE(f.findChild<QPushButton*>("GOButton"), f.GOButton);

    QVERIFY(activate(&f));
    QCOMPARE(f.windowTitle(), TMainForm::creditLine());
    QVERIFY(!f.windowTitle().isEmpty());
    QCOMPARE(memoLines(f), kInstructions);
    // "Close" is first in the tab order and so holds the focus.
    QCOMPARE(QApplication::focusWidget(), f.CloseButton);
}

void MainFormTest::activationOnlyFromAnotherForm()
{
    TMainForm f;
    TMainForm other;  // another form of the program
    Stranger stranger;
    QVERIFY(activate(&f));

    f.Memo1->setFocus();
    QTest::keyClicks(f.Memo1, "typed by the user");
    QVERIFY(f.Memo1->toPlainText().contains("typed by the user"));

    // Back from a window that is no form (a dialog, another program): no activation.
    QVERIFY(activate(&stranger));
    QVERIFY(activate(&f));
    QVERIFY(f.Memo1->toPlainText().contains("typed by the user"));
    QApplication::setActiveWindow(nullptr);
    QVERIFY(activate(&f));
    QVERIFY(f.Memo1->toPlainText().contains("typed by the user"));

    // Back from another form: the typed text is replaced by the instructions.
    f.setWindowTitle("changed");
    QVERIFY(activate(&other));
    QVERIFY(activate(&f));
    QCOMPARE(memoLines(f), kInstructions);
    QCOMPARE(f.windowTitle(), TMainForm::creditLine());
}

void MainFormTest::fontFallsBackToIpaGothic()
{
    TMainForm f;
    const QFontInfo info(f.GOButton->font());
    qInfo("resolved face: %s, %d px", qPrintable(info.family()), info.pixelSize());
    const QString expected = QFontDatabase::families().contains("IPAPGothic") ? QStringLiteral("IPAPGothic")
                                                                              : psi::uiFontFamily();
    QCOMPARE(info.family(), expected);
    QCOMPARE(info.pixelSize(), 16);
    QCOMPARE(QFontInfo(f.Memo1->font()).family(), expected);
}

// The test runs with QT_SCALE_FACTOR and QT_SCREEN_SCALE_FACTORS set to 2,
// as a scaling desktop session would set them.
void MainFormTest::designPixelsAreDevicePixels()
{
    TMainForm f;
    QVERIFY(activate(&f));
    QCOMPARE(f.windowHandle()->devicePixelRatio(), 1.0);
    QCOMPARE(f.devicePixelRatioF(), 1.0);
    QCOMPARE(f.windowHandle()->size(), QSize(545, 269));
}

void MainFormTest::goPreparesEnginesAndOpensExperiment()
{
    ErrorRecorder errors;
    FakeClock clock;
    TMainForm f;
    f.setClock(&clock);
    f.setPresentSetup([](TFPresent& p) { p.session().SetSeedSource([] { return 7u; }); });
    QVERIFY(activate(&f));

    QTest::mouseClick(f.GOButton, Qt::LeftButton);
    QVERIFY(!f.GOButton->isEnabled());
    const QStringList lines = memoLines(f);
    QCOMPARE(lines.size(), 4 + 93);
    QCOMPARE(lines.mid(0, 4), kInstructions);
    int n = 4;
    for (int ir = -1; ir <= 1; ++ir)
        for (int i = 0; i <= 30; ++i)
            QCOMPARE(lines[n++], QStringLiteral("ir = %1   i = %2").arg(ir).arg(i));
    QCOMPARE(lines[4], QStringLiteral("ir = -1   i = 0"));
    QCOMPARE(lines.last(), QStringLiteral("ir = 1   i = 30"));
    QVERIFY(f.FPresent);
    QVERIFY(f.FPresent->isVisible());

    // The experiment window lays itself out and starts on its activation.
    QTRY_VERIFY(f.FPresent->activated());
    QCOMPARE(f.FPresent->session().TrialNo(), 1);
    QVERIFY(f.FPresent->ReadyButton->isVisible());

    // Back in the main window: instructions again, "GO" still disabled.
    QVERIFY(activate(&f));
    QCOMPARE(memoLines(f), kInstructions);
    QVERIFY(!f.GOButton->isEnabled());

    // "Close" frees the experiment window with its session.
    QPointer<TFPresent> present = f.FPresent.get();
    QTest::mouseClick(f.CloseButton, Qt::LeftButton);
    QVERIFY(!f.FPresent);
    QVERIFY(present.isNull());
    QVERIFY(!f.isVisible());
    QVERIFY(errors.messages.isEmpty());
}

void MainFormTest::closeBeforeGoEndsProgram()
{
    TMainForm f;
    QVERIFY(activate(&f));
    bool timedOut = false;
    QTimer::singleShot(0, &f, [&] { QTest::mouseClick(f.CloseButton, Qt::LeftButton); });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    connect(&watchdog, &QTimer::timeout, [&] {
        timedOut = true;
        QCoreApplication::exit(1);
    });
    watchdog.start(10000);
    const int rc = QCoreApplication::exec();
    QVERIFY(!timedOut);
    QCOMPARE(rc, 0);
    QVERIFY(!f.isVisible());
    QVERIFY(!f.FPresent);
}

void MainFormTest::focusedButtonsAnswerEnter_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::newRow("Close, Return") << "CloseButton" << int(Qt::Key_Return) << int(Qt::NoModifier);
    QTest::newRow("Close, keypad Enter") << "CloseButton" << int(Qt::Key_Enter) << int(Qt::KeypadModifier);
    QTest::newRow("Close, Space") << "CloseButton" << int(Qt::Key_Space) << int(Qt::NoModifier);
    QTest::newRow("GO, Return") << "GOButton" << int(Qt::Key_Return) << int(Qt::NoModifier);
}

// The observer's keys go to the window, which hands them to the focused button.
void MainFormTest::focusedButtonsAnswerEnter()
{
    QFETCH(QString, button);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    ErrorRecorder errors;
    FakeClock clock;
    TMainForm f;
    f.setClock(&clock);
    QVERIFY(activate(&f));
    QPushButton* b = f.findChild<QPushButton*>(button);
    b->setFocus();
    QSignalSpy clicked(b, &QPushButton::clicked);
    QTest::keyClick(f.windowHandle(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(clicked.count(), 1);
    if (b == f.CloseButton) {
        QVERIFY(!f.isVisible());
    } else {
        QVERIFY(!f.GOButton->isEnabled());
        QVERIFY(f.FPresent);
        QTRY_COMPARE(f.FPresent->session().TrialNo(), 1);
        f.FPresent.reset();
    }
    QVERIFY(errors.messages.isEmpty());
}

void MainFormTest::exceptionFromHandlerIsShownAndProgramGoesOn()
{
    ErrorRecorder errors;
    // Caught by the application object.
    // Posted, so it arrives through the event loop.
    Thrower thrower;
    QCoreApplication::postEvent(&thrower, new QEvent(Thrower::kFail));
    QCoreApplication::processEvents();
    QCOMPARE(errors.messages, QStringList{"TPsi::Trial: index 41 out of range"});

    // Caught at a window's handler.
    psi::guarded([] { throw std::runtime_error("disk full"); });
    QCOMPARE(errors.messages.size(), 2);
    QCOMPARE(errors.messages.last(), QStringLiteral("disk full"));

    // The program goes on: events are still delivered.
    TMainForm f;
    QVERIFY(activate(&f));
    QCOMPARE(memoLines(f), kInstructions);
}

void MainFormTest::noDisplay_data()
{
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("message");
    QTest::newRow("no display variable") << QString() << "no display found";
    QTest::newRow("display without a server") << displayWithoutServer() << "without a working display";
}

void MainFormTest::noDisplay()
{
    QFETCH(QString, display);
    QFETCH(QString, message);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    if (!display.isEmpty())
        env.insert("DISPLAY", display);
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(PSI3_PATH, {});
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 1);
    QVERIFY2(QString::fromLocal8Bit(p.readAllStandardError()).contains(message), qPrintable(message));
}

void MainFormTest::unknownArgumentsAreRefused_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");
    QTest::newRow("typo of --data-dir") << QStringList{"--dat-dir", "/tmp/x"} << "unknown option '--dat-dir'";
    QTest::newRow("a Qt option") << QStringList{"-platform", "offscreen"} << "unknown option '-platform'";
    QTest::newRow("a stray word") << QStringList{"data"} << "unexpected argument 'data'";
    QTest::newRow("control characters") << QStringList{"--x\ny"} << "unknown option '--x\\ny'";
    QTest::newRow("a label with a dash") << QStringList{"--participant", "P-01"}
                                         << "--participant \"P-01\": the character \"-\" is not allowed";
    QTest::newRow("a label with a slash") << QStringList{"--session", "a/b"} << "the character \"/\" is not allowed";
    QTest::newRow("a distance of words") << QStringList{"--viewing-distance-cm", "far"}
                                         << "--viewing-distance-cm needs a number";
    QTest::newRow("a distance of 0") << QStringList{"--viewing-distance-cm=0"} << "--viewing-distance-cm needs";
    QTest::newRow("a width with a comma") << QStringList{"--screen-width-mm", "531,5"} << "not \"531,5\"";
    QTest::newRow("a negative width") << QStringList{"--screen-width-mm", "-531"} << "--screen-width-mm needs";
    // Outside the plausible ranges, said with the range.
    QTest::newRow("a width of 1.2 mm") << QStringList{"--screen-width-mm", "1.2"}
                                       << "--screen-width-mm needs a number of millimetres from 100 to 3000, not \"1.2\"";
    QTest::newRow("a distance of 5 m") << QStringList{"--viewing-distance-cm", "5000"}
                                       << "--viewing-distance-cm needs a number of centimetres from 10 to 1000";
}

// Refused before any window opens or any folder is made: with a display
// that does not exist, the exit status is 2, not the display's 1.
void MainFormTest::unknownArgumentsAreRefused()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", displayWithoutServer());
    env.insert("HOME", home.path());
    env.remove("XDG_DATA_HOME");
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(PSI3_PATH, args);
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 2);
    const QString err = QString::fromLocal8Bit(p.readAllStandardError());
    QVERIFY2(err.contains(message), qPrintable(err));
    QVERIFY(QDir(home.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

PSI_GUI_TEST_MAIN(MainFormTest)

#include "mainform_test.moc"

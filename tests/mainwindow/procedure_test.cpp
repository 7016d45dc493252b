// The procedure in the main window: chosen with "Procedure...", refused with
// the reason, remembered and read again at the next start (changed, gone),
// given for one start on the command line, and the memo after a session that
// a stopping rule ended.
#include "tests/support/guitestmain.h"
#include "tests/support/fakes.h"
#include "tests/support/runs.h"
#include "mainwindow/mainform.h"
#include "ui/labsettings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// One start of the program: the form with the test's dialogs, shown and
// past its start-up questions.
struct Start {
    Start()
    {
        form.setClock(&clock);
        form.setUnfinishedPrompt(&prompt);
        form.setFileChooser(&chooser);
        form.setPresentSetup([this](TFPresent& p) {
            p.session().SetSeedSource([] { return 5u; });
            p.setFileChooser(&chooser);
            p.setUserPrompt(&prompt);
            if (presentSetup)
                presentSetup(p);
        });
        form.show();
        form.offerUnfinishedSessions();
    }
    // "Procedure..." with `path` chosen in the dialog.
    void choose(const QString& path)
    {
        chooser.openAnswers = {path};
        QTest::mouseClick(form.ProcedureButton, Qt::LeftButton);
    }
    QString shownName() const { return form.ProcedureNameLabel->text(); }
    FakeClock clock;
    ScriptedUnfinishedPrompt prompt;
    FakeFileChooser chooser;
    std::function<void(TFPresent&)> presentSetup;
    TMainForm form;
};

psi::Procedure named(const char* name, int gapMs)
{
    psi::Procedure p;
    p.name = name;
    p.timingMs.gap = gapMs;
    return p;
}

void write(const QString& path, const QByteArray& text)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(text), text.size());
}

void write(const QString& path, const psi::Procedure& p)
{
    write(path, QByteArray::fromStdString(psi::CanonicalProcedureText(p)));
}

} // namespace

Q_DECLARE_METATYPE(psi::Procedure)

class ProcedureTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { psi::EnsurePFPsi(); }
    // Every test begins with the built-in default remembered.
    void init() { psi::SaveProcedureFileChoice({}); }
    void chosenRememberedChangedAndGone();
    void aRefusedFileKeepsThePreviousChoice_data();
    void aRefusedFileKeepsThePreviousChoice();
    void aRememberedFileThatNoLongerLoadsIsSetAside();
    void theCommandLineCountsForItsStartOnly();
    void theMemoSaysWhyAStoppingRuleEndedTheSession();
    void theMemoNamesTheEstimatesAtTheirGridsEdge();
    void visualAnglesNeedTheGeometryAtGo();
    void aSessionTheRuleEndedIsOfferedAsEnded();
};

void ProcedureTest::chosenRememberedChangedAndGone()
{
    QTemporaryDir dir;
    const QString file = dir.filePath("short-gap.json");
    const psi::Procedure shortGap = named("short-gap", 300);
    write(file, shortGap);
    {
        Start s;
        QCOMPARE(s.shownName(), QStringLiteral("default"));
        QVERIFY(!s.form.DefaultProcedureButton->isEnabled());
        s.choose(file);
        QVERIFY(s.prompt.errors.isEmpty());
        QCOMPARE(s.shownName(), QStringLiteral("short-gap"));
        QVERIFY(s.form.Memo1->toPlainText().endsWith("Procedure: short-gap"));
        QVERIFY(s.form.DefaultProcedureButton->isEnabled());
        const psi::ProcedureFileChoice remembered = psi::LoadProcedureFileChoice();
        QCOMPARE(remembered.path, file);
        QCOMPARE(remembered.sha256.toStdString(), psi::ProcedureSha256(shortGap));
    }
    {
        // The next start: the same procedure, nothing to say; "GO" runs it,
        // and the choice cannot change while the experiment is open.
        Start s;
        QCOMPARE(s.chooser.openFolders, QStringList());
        QVERIFY2(s.prompt.errors.isEmpty(), qPrintable(s.prompt.errors.join('\n')));
        QCOMPARE(s.shownName(), QStringLiteral("short-gap"));
        QTest::mouseClick(s.form.GOButton, Qt::LeftButton);
        QVERIFY(s.form.FPresent);
        QCOMPARE(s.form.FPresent->session().procedure(), shortGap);
        QVERIFY(!s.form.ProcedureButton->isEnabled() && !s.form.DefaultProcedureButton->isEnabled());
    }
    // Edited between starts: used as it is now, said once.
    const psi::Procedure edited = named("longer-gap", 1500);
    write(file, edited);
    for (int start = 0; start < 2; ++start) {
        Start s;
        QCOMPARE(s.shownName(), QStringLiteral("longer-gap"));
        QCOMPARE(s.form.procedureChoice().procedure, edited);
        if (start == 0) {
            QCOMPARE(s.prompt.errors.size(), 1);
            QCOMPARE(s.prompt.errors[0], QStringLiteral("The procedure file %1 chosen last time has changed since; it "
                                                        "is used as it is now: longer-gap")
                                             .arg(QDir::toNativeSeparators(file)));
        } else {
            QVERIFY(s.prompt.errors.isEmpty());
        }
    }
    // Gone: the default, and why; said at every start until another is
    // chosen ("Default" forgets it).
    QVERIFY(QFile::remove(file));
    for (int start = 0; start < 2; ++start) {
        Start s;
        QCOMPARE(s.shownName(), QStringLiteral("default"));
        QCOMPARE(s.form.procedureChoice().procedure, psi::Procedure{});
        QCOMPARE(s.prompt.errors.size(), 1);
        QVERIFY2(s.prompt.errors[0].startsWith("The procedure file chosen last time cannot be used: " + file
                                               + ": No such file or directory")
                     && s.prompt.errors[0].contains("The built-in default procedure is used instead."),
                 qPrintable(s.prompt.errors[0]));
        if (start == 1) {
            QTest::mouseClick(s.form.DefaultProcedureButton, Qt::LeftButton);
            QVERIFY(psi::LoadProcedureFileChoice().path.isEmpty());
            QTest::mouseClick(s.form.GOButton, Qt::LeftButton);
            QCOMPARE(s.form.FPresent->session().procedure(), psi::Procedure{});
        }
    }
    Start s;
    QVERIFY(s.prompt.errors.isEmpty());
    QVERIFY(!s.form.DefaultProcedureButton->isEnabled());
}

void ProcedureTest::aRefusedFileKeepsThePreviousChoice_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("reason");
    psi::Procedure threeSeries;
    threeSeries.name = "three-series";
    threeSeries.seriesCount = 3;
    psi::Procedure keys = named("keys", 1000);
    keys.answerKeys = std::array<std::string, 3>{"Left", "NoSuchKey", "Right"};
    QTest::newRow("not JSON") << QByteArray("{ \"name\": ") << QString();
    QTest::newRow("another format") << QByteArray("{\"psi3_procedure\": 2}") << "/psi3_procedure";
    QTest::newRow("three series this version does not run")
        << QByteArray::fromStdString(psi::CanonicalProcedureText(threeSeries))
        << "/series/count: this version of psi3 runs two series";
    QTest::newRow("a key Qt does not know") << QByteArray::fromStdString(psi::CanonicalProcedureText(keys))
                                            << "/answer_keys/1: \"NoSuchKey\" is not the name of one key";
    QTest::newRow("a folder") << QByteArray() << QString();
}

void ProcedureTest::aRefusedFileKeepsThePreviousChoice()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString good = dir.filePath("good.json");
    write(good, named("good", 700));
    const QString bad = dir.filePath("bad.json");
    if (QByteArray(QTest::currentDataTag()) == "a folder")
        QVERIFY(QDir().mkdir(bad));
    else
        write(bad, text);
    Start s;
    s.choose(good);
    const psi::ProcedureFileChoice before = psi::LoadProcedureFileChoice();
    s.choose(bad);
    QCOMPARE(s.prompt.errors.size(), 1);
    const QString& e = s.prompt.errors[0];
    QVERIFY2(e.startsWith("The procedure file cannot be used: " + bad + ": ") && e.contains(reason)
                 && e.endsWith("The procedure stays good."),
             qPrintable(e));
    QCOMPARE(s.shownName(), QStringLiteral("good"));
    QCOMPARE(s.form.procedureChoice().path, good);
    QCOMPARE(psi::LoadProcedureFileChoice().path, before.path);
    QCOMPARE(psi::LoadProcedureFileChoice().sha256, before.sha256);
    // The dialog opened where the procedure in use is; cancelling it
    // changes nothing either.
    QCOMPARE(s.chooser.openFolders.last(), dir.path());
    s.choose(QString());
    QCOMPARE(s.form.procedureChoice().path, good);
    QCOMPARE(s.prompt.errors.size(), 1);
}

// A remembered file edited since into one the program refuses (here a
// number beyond a double, which once ended the program at every start):
// the start goes on with the default and says why.
void ProcedureTest::aRememberedFileThatNoLongerLoadsIsSetAside()
{
    QTemporaryDir dir;
    const QString file = dir.filePath("edited.json");
    write(file, named("edited", 700));
    {
        Start s;
        s.choose(file);
        QCOMPARE(s.shownName(), QStringLiteral("edited"));
    }
    QByteArray text = QByteArray::fromStdString(psi::CanonicalProcedureText(named("edited", 700)));
    text.replace("\"gap\": 700", "\"gap\": 1e400");
    write(file, text);
    Start s;
    QCOMPARE(s.shownName(), QStringLiteral("default"));
    QCOMPARE(s.form.procedureChoice().procedure, psi::Procedure{});
    QCOMPARE(s.prompt.errors.size(), 1);
    QVERIFY2(s.prompt.errors[0].startsWith("The procedure file chosen last time cannot be used: " + file
                                           + ": /timing_ms/gap: the number 1e400 is out of range"),
             qPrintable(s.prompt.errors[0]));
    QTest::mouseClick(s.form.GOButton, Qt::LeftButton);
    QVERIFY(s.form.FPresent);
    QCOMPARE(s.form.FPresent->session().procedure(), psi::Procedure{});
}

// psi3 --procedure FILE: shown and run for this start; the choice made in
// the window stays remembered, and is not read (or said) this time.
void ProcedureTest::theCommandLineCountsForItsStartOnly()
{
    QTemporaryDir dir;
    const QString chosen = dir.filePath("chosen.json");
    write(chosen, named("chosen", 800));
    {
        Start s;
        s.choose(chosen);
    }
    write(chosen, named("chosen-edited", 900));
    const psi::Procedure given = named("given", 100);
    {
        TMainForm form;
        FakeClock clock;
        form.setClock(&clock);
        form.setProcedure(given, dir.filePath("given.json"));
        ScriptedUnfinishedPrompt prompt;
        form.setUnfinishedPrompt(&prompt);
        form.show();
        form.offerUnfinishedSessions();
        QVERIFY(prompt.errors.isEmpty());
        QCOMPARE(form.ProcedureNameLabel->text(), QStringLiteral("given"));
        QTest::mouseClick(form.GOButton, Qt::LeftButton);
        QCOMPARE(form.FPresent->session().procedure(), given);
    }
    Start s;
    QCOMPARE(s.shownName(), QStringLiteral("chosen-edited"));
    QCOMPARE(s.prompt.errors.size(), 1);
    QVERIFY(s.prompt.errors[0].contains("has changed since"));
}

// The session ends by its stopping rule at trial 60 (series 1 first, both
// series at their 20 answers, the Mean's interval well within 50): the memo
// says so first; the next "GO" takes it away.
void ProcedureTest::theMemoSaysWhyAStoppingRuleEndedTheSession()
{
    psi::Procedure p;
    p.name = "stop-at-60";
    p.minTrials = 20;
    p.stopInterval = psi::Procedure::IntervalTarget{"mean", 0.95, 50};
    QTemporaryDir dir;
    Start s;
    s.form.setProcedure(p);
    s.chooser.answers = {dir.filePath("results.txt")};
    s.presentSetup = [](TFPresent& w) {
        psi::ExperimentSession& session = w.session();
        session.Start(seriesOneThenTwo(), {});
        while (session.TrialNo() < 60) {
            session.Answer(0, {});
            session.ChooseNext();
        }
    };
    QTest::mouseClick(s.form.GOButton, Qt::LeftButton);
    TFPresent& w = *s.form.FPresent;
    QTRY_VERIFY(w.ReadyButton->isVisible());
    QTest::mouseClick(w.ReadyButton, Qt::LeftButton);
    QTest::mouseClick(w.StEButton, Qt::LeftButton);
    QVERIFY(w.session().EndedByRule());
    const QString why = QString::fromStdString(w.session().EndDescription());
    QVERIFY2(why.startsWith("after 60 of 80 trials: "), qPrintable(why));
    QCOMPARE(s.form.Memo1->toPlainText().split('\n').first(), QStringLiteral("The session ended %1.").arg(why));
    QVERIFY(s.form.Memo1->toPlainText().contains("After you click the GO Button"));
    // Saved or not, the experiment window closed: "GO" is on offer, the
    // note stays until it starts another session.
    w.close();
    QVERIFY(s.form.GOButton->isEnabled());
    QVERIFY(s.form.Memo1->toPlainText().startsWith("The session ended after 60 of 80 trials"));
    s.presentSetup = {};
    QTest::mouseClick(s.form.GOButton, Qt::LeftButton);
    QVERIFY(!s.form.Memo1->toPlainText().contains("The session ended"));
}

// Every comparison answered the same way puts the PSE beyond the Mean
// grid: after the last answer the memo names the estimates at their grid's
// edge, first thing.
void ProcedureTest::theMemoNamesTheEstimatesAtTheirGridsEdge()
{
    QTemporaryDir dir;
    Start s;
    s.chooser.answers = {dir.filePath("results.txt")};
    s.presentSetup = [](TFPresent& w) {
        psi::ExperimentSession& session = w.session();
        session.Start(seriesOneThenTwo(), {});
        while (session.TrialNo() < 80) {
            session.Answer(1, {});
            session.ChooseNext();
        }
    };
    QTest::mouseClick(s.form.GOButton, Qt::LeftButton);
    TFPresent& w = *s.form.FPresent;
    QTRY_VERIFY(w.ReadyButton->isVisible());
    QTest::mouseClick(w.ReadyButton, Qt::LeftButton);
    QTest::mouseClick(w.St2Button, Qt::LeftButton);
    QVERIFY(w.session().Finished());
    QVERIFY(!w.session().EndedByRule());
    const QString memo = s.form.Memo1->toPlainText();
    QVERIFY2(memo.startsWith("At the edge of its grid: Mean (PSE) (grid 170 to 230)"), qPrintable(memo));
    QVERIFY(memo.contains("After you click the GO Button"));
}

// At GO the main window asks whether this display can show the procedure's
// lines: visual angles without the viewing distance are refused, saying what
// is missing and where it goes, and nothing starts or is written; with it
// typed in, the session draws the pixels of those angles.
void ProcedureTest::visualAnglesNeedTheGeometryAtGo()
{
    QTemporaryDir dir;
    psi::Procedure angles;
    angles.name = "angles";
    angles.unit = psi::Procedure::Unit::Arcmin;
    angles.standard = 300;
    angles.comparisons = angles.mean = {240, 360, 6};
    Start s;
    const QStringList& errors = s.prompt.errors;
    s.form.setDataDir(dir.path());
    s.form.setProcedure(angles);
    s.form.setScreenWidthMm(400);
    s.form.setViewingDistanceCm(0);
    QTest::mouseClick(s.form.GOButton, Qt::LeftButton);
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors[0].startsWith("The procedure \"angles\" cannot run on this display: its lengths are "
                                         "visual angles")
                 && errors[0].contains("missing: the viewing distance (\"Distance (cm)\")")
                 && !errors[0].contains("millimetres") && errors[0].endsWith("Nothing was started."),
             qPrintable(errors[0]));
    QVERIFY(!s.form.FPresent);
    QVERIFY(s.form.GOButton->isEnabled());
    QVERIFY(QDir(dir.path()).entryList(QDir::Files | QDir::NoDotAndDotDot).isEmpty());

    s.form.setViewingDistanceCm(57);
    QTest::mouseClick(s.form.GOButton, Qt::LeftButton);
    QCOMPARE(errors.size(), 1);
    QVERIFY(s.form.FPresent);
    QVERIFY(QTest::qWaitFor([&] { return s.form.FPresent->session().Started(); }));
    const psi::ExperimentSession& session = s.form.FPresent->session();
    QCOMPARE(session.Geometry().viewingDistanceCm, 57.0);
    QCOMPARE(session.StandardPx(), psi::StimuliOf(angles, session.Geometry()).standardPx);
    QCOMPARE(QDir(dir.path()).entryList({"*.csv"}).size(), 1);
}

// A session its stopping rule ended whose results were never saved is
// offered as ended, after the trials it ran, not as one to go on with; and
// resumed, it goes straight to the end.
void ProcedureTest::aSessionTheRuleEndedIsOfferedAsEnded()
{
    psi::Procedure p;
    p.name = "stop-at-60";
    p.minTrials = 20;
    p.stopInterval = psi::Procedure::IntervalTarget{"mean", 0.95, 50};
    QTemporaryDir dir;
    {
        psi::ExperimentSetup setup;
        setup.procedure = p;
        psi::ExperimentSession session(QFile::encodeName(dir.path()).toStdString(), setup);
        session.Start(seriesOneThenTwo(), {});
        while (session.Answer(0, {}), !session.Finished())
            session.ChooseNext();
        QCOMPARE(session.Answered(), 60);
    }
    Start s;
    s.form.setDataDir(dir.path());
    s.prompt.choices = {psi::UnfinishedChoice::Resume};
    s.form.offerUnfinishedSessions();
    QCOMPARE(s.prompt.asked.size(), 1);
    QVERIFY2(s.prompt.asked[0].contains("Its stopping rule ended it after 60 trials; its results are still to be "
                                        "saved")
                 && !s.prompt.asked[0].contains("Resume it at"),
             qPrintable(s.prompt.asked[0]));
    QVERIFY(s.form.FPresent);
    QVERIFY(s.form.FPresent->session().Finished());
}

PSI_GUI_TEST_MAIN(ProcedureTest)

#include "procedure_test.moc"

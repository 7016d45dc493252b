// Unfinished experiments at start-up: the question, its three answers, the
// refusal of answers that do not replay, and a resumed experiment that ends
// in the same results file as one that was never interrupted.
#include "tests/support/guitestmain.h"
#include "tests/support/fakes.h"
#include "mainwindow/mainform.h"
#include "formats/procedure.h"
#include "formats/resultsformat.h"
#include "ui/labsettings.h"

#include "ui/forms.h"

#include <QDir>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

// A main window on the data folder `dir` that asks `prompt`, and reads
// `clock` if one is given.
void setUpForm(TMainForm& form, const QString& dir, psi::UnfinishedPrompt& prompt, const psi::Clock* clock = nullptr)
{
    if (clock)
        form.setClock(clock);
    form.setDataDir(dir);
    form.setUnfinishedPrompt(&prompt);
}

psi::SeriesOrderArray order()
{
    psi::Rng rng(99);
    return psi::ShuffledSeriesOrder(rng);
}

int answerOf(int trial)
{
    return trial % 3 - 1;
}

// An uninterrupted run with answerOf: its answers and its results file.
struct Uninterrupted {
    std::vector<psi::AnsweredTrial> answers;
    std::string results;
};

const Uninterrupted& uninterrupted()
{
    static const Uninterrupted u = [] {
        Uninterrupted out;
        psi::TPsi psi1, psi2;
        psi::ExperimentRun run(psi1, psi2, order());
        run.Start();
        while (!run.Finished())
            out.answers.push_back(run.Answer(answerOf(run.TrialNo())));
        out.results = psi::FormatResultsText(psi::seriesRecords(psi1), psi::seriesRecords(psi2));
        return out;
    }();
    return u;
}

// A session in `dir` with the first k answers of the uninterrupted run, as
// a crash after answer k leaves it.
std::string writeSession(const QString& dir, int k, const std::string& started = "2026-12-15T08:00:00.000+00:00")
{
    psi::StoredSessionInfo info;
    info.order = order();
    info.started = started;
    psi::TrialDataWriter w = psi::TrialDataWriter::Create(QFile::encodeName(dir).toStdString(), info);
    for (int t = 0; t < k; ++t) {
        psi::TrialRow row;
        row.answer = uninterrupted().answers[std::size_t(t)];
        row.time = "2026-12-15T08:01:00.000+00:00";
        w.Append(row);
    }
    return w.sessionPath();
}

// A new experiment started with GO in a folder of its own, at its first
// "Ready".
struct Started {
    Started()
    {
        setUpForm(form, dir.path(), prompt, &clock);
        form.show();
        QTest::mouseClick(form.GOButton, Qt::LeftButton);
    }
    TFPresent& window() { return *form.FPresent; }
    QTemporaryDir dir;
    FakeClock clock;
    ScriptedUnfinishedPrompt prompt;
    TMainForm form;
};

} // namespace

class ResumeTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { psi::EnsurePFPsi(); }
    void keepAndDiscard();
    void damagedSessionsAreKeptOrDiscarded();
    void textFromFilesIsShownAsText();
    void anEndedSessionIsOfferedForSaving();
    void aSavedSessionThatWasNotMarkedIsMarkedComplete();
    void answersThatDoNotReplayAreRefused();
    void resumedExperimentEndsInTheSameResultsFile();
    void aSessionOfAnotherRunningProgramIsLeftAlone();
    void closingBeforeTheFirstAnswerKeepsNothing();
    void anUnusableDataFolderIsSaidAtOnce();
    void closingTheExperimentWindowSaysWhereTheAnswersAre();
};

void ResumeTest::keepAndDiscard()
{
    QTemporaryDir dir;
    const std::string older = writeSession(dir.path(), 3);
    // Started later (in the same second its name gets "-2"): offered first.
    const std::string newer = writeSession(dir.path(), 5);
    ScriptedUnfinishedPrompt prompt;
    // Newest first: keep it; the older one: discard, "No", so it stays.
    prompt.choices = {psi::UnfinishedChoice::Keep, psi::UnfinishedChoice::Discard};
    prompt.confirms = {false};
    TMainForm f;
    setUpForm(f, dir.path(), prompt);
    f.offerUnfinishedSessions();
    QCOMPARE(prompt.asked.size(), 2);
    QVERIFY(prompt.asked[0].contains("Answered: 5 of 80 trials"));
    QVERIFY(prompt.asked[0].contains("trial 6 of 80"));
    QVERIFY(prompt.asked[0].contains("Started: 2026-12-15 08:00:00 +00:00"));
    // The procedure it runs again, whatever the window has chosen now.
    const QString procedure = QStringLiteral("\nProcedure: default (SHA-256 %1…)\n")
                                  .arg(QString::fromStdString(psi::ProcedureSha256(psi::Procedure{}).substr(0, 12)));
    QVERIFY2(prompt.asked[0].contains(procedure), qPrintable(prompt.asked[0]));
    QVERIFY(prompt.asked[1].contains("Answered: 3 of 80 trials"));
    QCOMPARE(prompt.confirmQuestions.size(), 1);
    QVERIFY(prompt.confirmQuestions[0].contains("Its 3 recorded answers will be deleted"));
    QVERIFY(!f.FPresent);
    // No window manager activated the window behind the questions: its
    // texts are set all the same.
    QCOMPARE(f.windowTitle(), TMainForm::creditLine());
    QVERIFY(f.Memo1->toPlainText().contains("GO Button"));
    QCOMPARE(psi::FindUnfinishedSessions(QFile::encodeName(dir.path()).toStdString()).size(), std::size_t(2));

    // Discard, confirmed: both files of that session go, the other stays.
    prompt.choices = {psi::UnfinishedChoice::Discard, psi::UnfinishedChoice::Keep};
    prompt.confirms = {true};
    f.offerUnfinishedSessions();
    QVERIFY(!QFile::exists(QString::fromStdString(newer)));
    QVERIFY(!QFile::exists(QString::fromStdString(newer).replace(".session", ".csv")));
    QVERIFY(QFile::exists(QString::fromStdString(older)));
    QVERIFY(prompt.errors.isEmpty());
}

void ResumeTest::damagedSessionsAreKeptOrDiscarded()
{
    QTemporaryDir dir;
    const QString session = QString::fromStdString(writeSession(dir.path(), 2));
    const QString csv = QString(session).replace(".session", ".csv");
    QFile f(csv);
    QVERIFY(f.open(QIODevice::Append));
    f.write("3,1,1,0,170,0,1,1,1,t\n");  // a third row with a wrong record
    f.close();
    const QByteArray before = readAll(csv);
    const QByteArray sessionBefore = readAll(session);
    ScriptedUnfinishedPrompt prompt;
    TMainForm form;
    setUpForm(form, dir.path(), prompt);

    // Kept: shown with what is wrong, files untouched.
    form.offerUnfinishedSessions();
    QVERIFY(prompt.asked.isEmpty() && prompt.errors.isEmpty());
    QCOMPARE(prompt.damaged.size(), 1);
    QVERIFY2(prompt.damaged[0].contains(csv + ":4:"), qPrintable(prompt.damaged[0]));
    QCOMPARE(readAll(csv), before);

    // Discard, then "No": still untouched.  Discard, "Yes": both files go.
    prompt.discardDamaged = {true, true};
    prompt.confirms = {false, true};
    form.offerUnfinishedSessions();
    QCOMPARE(prompt.confirmQuestions.size(), 1);
    QVERIFY(prompt.confirmQuestions[0].contains(csv));
    QCOMPARE(readAll(csv), before);
    QCOMPARE(readAll(session), sessionBefore);
    form.offerUnfinishedSessions();
    QVERIFY(!QFile::exists(csv) && !QFile::exists(session));
    QVERIFY(prompt.errors.isEmpty());
}

// Values and names from files are text: no markup, no extra lines.
void ResumeTest::textFromFilesIsShownAsText()
{
    QTemporaryDir top;
    const QString dir = top.filePath("lab\nData file: fake");
    QVERIFY(QDir().mkpath(dir));
    writeSession(dir, 3, "<h1>BIG</h1>");
    ScriptedUnfinishedPrompt prompt;
    TMainForm form;
    setUpForm(form, dir, prompt);
    form.offerUnfinishedSessions();
    QCOMPARE(prompt.asked.size(), 1);
    const QStringList lines = prompt.asked[0].split('\n');
    QCOMPARE(lines.filter("Data file:").size(), 1);
    QVERIFY2(prompt.asked[0].contains("lab\\nData file: fake/psi3-"), qPrintable(prompt.asked[0]));
    QVERIFY(lines.contains("Started: <h1>BIG</h1>"));

    // The real message boxes show that text as plain text.
    psi::QtUserPrompt real(&form);
    QString shownFormat;
    QTimer::singleShot(0, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                shownFormat = box->textFormat() == Qt::PlainText ? "plain" : "other";
                box->reject();
            }
    });
    QCOMPARE(real.askUnfinished(prompt.asked[0]), psi::UnfinishedChoice::Keep);
    QCOMPARE(shownFormat, QStringLiteral("plain"));
}

void ResumeTest::anEndedSessionIsOfferedForSaving()
{
    for (const int answered : {80, 1}) {
        QTemporaryDir dir;
        writeSession(dir.path(), answered);
        ScriptedUnfinishedPrompt prompt;
        prompt.choices = {psi::UnfinishedChoice::Discard};
        TMainForm form;
        setUpForm(form, dir.path(), prompt);
        form.offerUnfinishedSessions();
        QCOMPARE(prompt.asked.size(), 1);
        QCOMPARE(prompt.confirmQuestions.size(), 1);
        if (answered == 80) {
            QVERIFY2(prompt.asked[0].contains("It ended after trial 80 of 80: save its results"),
                     qPrintable(prompt.asked[0]));
            QVERIFY(!prompt.asked[0].contains("Resume it at"));
        } else {
            QVERIFY2(prompt.confirmQuestions[0].contains("Its 1 recorded answer will be deleted"),
                     qPrintable(prompt.confirmQuestions[0]));
        }
    }
}

// Its results saved, the session file could not be replaced (a full disk):
// the next start offers to mark it complete, and does so once the results
// file holds its answers; rows that never reached the data file are named.
void ResumeTest::aSavedSessionThatWasNotMarkedIsMarkedComplete()
{
    struct Case {
        const char* what;
        int rows;           // on disk
        bool sameResults;   // the results file holds this run's answers
        bool mark;          // the experimenter's answer
        const char* missing;
    };
    const Case cases[] = {
        {"all rows, marked", 80, true, true, ""},
        {"rows 57-80 never written, marked", 56, true, true, "57-80"},
        {"kept for later", 80, true, false, ""},
        {"another run's results file", 80, false, true, ""},
    };
    for (const Case& c : cases) {
        QTemporaryDir dir;
        const std::string sessionPath = writeSession(dir.path(), c.rows);
        const QString dataPath = QString::fromStdString(psi::DataPathOf(sessionPath));
        const QString results = dir.filePath("P01-results.txt");
        std::string text = uninterrupted().results;
        if (!c.sameResults)  // the first record of series 1 answered otherwise
            text = psi::FormatResultsText(
                [] {
                    psi::ResultsFileData d = psi::ParseResultsFile(uninterrupted().results);
                    d.series1[0].irrec = d.series1[0].irrec == 1 ? 0 : 1;
                    return d.series1;
                }(),
                psi::ParseResultsFile(uninterrupted().results).series2);
        QFile f(results);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(text.data(), qint64(text.size())) == qint64(text.size()));
        f.close();
        QVERIFY(psi::RememberSavedResults(dataPath, results));

        ScriptedUnfinishedPrompt prompt;
        prompt.markComplete = {c.mark};
        TMainForm form;
        setUpForm(form, dir.path(), prompt);
        form.offerUnfinishedSessions();
        QVERIFY2(prompt.markQuestions.size() == 1, c.what);
        QVERIFY2(prompt.markQuestions[0].contains(results), qPrintable(prompt.markQuestions[0]));
        const psi::StoredSessionInfo after = psi::ParseSessionFile(psi::ReadSmallFile(sessionPath), sessionPath);
        if (!c.mark || !c.sameResults) {
            QVERIFY2(!after.complete, c.what);
            QCOMPARE(psi::SavedResultsOf(dataPath), results);
            // A results file that is not this run's is said, and the usual
            // question follows.
            QCOMPARE(prompt.errors.size(), c.sameResults ? 0 : 1);
            QCOMPARE(prompt.asked.size(), c.sameResults ? 0 : 1);
            if (!c.sameResults)
                QVERIFY2(prompt.errors[0].contains("trial ") && prompt.errors[0].contains("differs"),
                         qPrintable(prompt.errors[0]));
            psi::ForgetSavedResults(dataPath);
            continue;
        }
        QVERIFY2(after.complete, c.what);
        QCOMPARE(after.resultsFile, QFile::encodeName(results).toStdString());
        QCOMPARE(psi::TrialRanges(after.rowsMissing), std::string(c.missing));
        QVERIFY(prompt.asked.isEmpty() && prompt.errors.isEmpty());
        QVERIFY(psi::SavedResultsOf(dataPath).isEmpty());
    }
}

void ResumeTest::answersThatDoNotReplayAreRefused()
{
    QTemporaryDir dir;
    const QString session = QString::fromStdString(writeSession(dir.path(), 4));
    const QString csv = QString(session).replace(".session", ".csv");
    // Trial 3 recorded with another stimulus than the engines choose.
    QList<QByteArray> lines = readAll(csv).split('\n');
    psi::AnsweredTrial a = uninterrupted().answers[2];
    a.ix = (a.ix + 5) % psi::kNX;
    psi::TrialRow row;
    row.answer = a;
    row.time = "t";
    lines[3] = QByteArray::fromStdString(psi::FormatTrialRow(row)).chopped(1);
    QFile f(csv);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(lines.join('\n'));
    f.close();
    const QByteArray before = readAll(csv);
    const QByteArray sessionBefore = readAll(session);

    ScriptedUnfinishedPrompt prompt;
    prompt.choices = {psi::UnfinishedChoice::Resume};
    FakeClock clock;
    TMainForm form;
    setUpForm(form, dir.path(), prompt, &clock);
    form.offerUnfinishedSessions();
    QCOMPARE(prompt.errors.size(), 1);
    QVERIFY2(prompt.errors[0].contains("trial 3"), qPrintable(prompt.errors[0]));
    QVERIFY(!form.FPresent);
    QVERIFY(form.GOButton->isEnabled());
    QVERIFY(!form.Memo1->toPlainText().contains("Replaying"));
    QCOMPARE(readAll(csv), before);
    QCOMPARE(readAll(session), sessionBefore);
}

// Interrupted after 78 answers: the window opens at trial 79; the last two
// answers are clicked; the results file is byte for byte the uninterrupted
// run's, and the data file is complete with 80 rows.
void ResumeTest::resumedExperimentEndsInTheSameResultsFile()
{
    ErrorRecorder errors;
    QTemporaryDir dir;
    const std::string sessionPath = writeSession(dir.path(), 78);
    const QString resultsPath = dir.filePath("results.txt");
    ScriptedUnfinishedPrompt prompt;
    prompt.choices = {psi::UnfinishedChoice::Resume};
    FakeClock clock;
    FakeFileChooser chooser;
    chooser.answers = {resultsPath};
    FakeUserPrompt endPrompt;
    TMainForm form;
    setUpForm(form, dir.path(), prompt, &clock);
    form.setPresentSetup([&](TFPresent& p) {
        p.setFileChooser(&chooser);
        p.setUserPrompt(&endPrompt);
    });
    form.show();
    form.offerUnfinishedSessions();
    QVERIFY(prompt.errors.isEmpty());
    QVERIFY(form.FPresent);
    TFPresent& w = *form.FPresent;
    QTRY_COMPARE(w.session().TrialNo(), 79);
    QCOMPARE(w.dataFilePath(), QString::fromStdString(sessionPath).replace(".session", ".csv"));
    for (int t = 79; t <= 80; ++t) {
        QTRY_VERIFY(w.ReadyButton->isVisible());
        QTest::mouseClick(w.ReadyButton, Qt::LeftButton);
        const int ir = answerOf(t);
        QTest::mouseClick(ir < 0 ? w.St1Button : ir == 0 ? w.StEButton : w.St2Button, Qt::LeftButton);
    }
    QCOMPARE(chooser.calls, 1);
    QCOMPARE(readAll(resultsPath), QByteArray::fromStdString(uninterrupted().results));
    const psi::StoredSession done = psi::LoadStoredSession(sessionPath);
    QVERIFY(done.info.complete);
    QCOMPARE(done.answers(), uninterrupted().answers);
    QVERIFY(errors.messages.isEmpty());
    QVERIFY(endPrompt.errors.isEmpty());
}

// Another program (the same session code without windows) runs a session
// in the data folder: this one neither offers nor discards nor writes to it,
// and starts its own; once the other is killed, the session is offered.
void ResumeTest::aSessionOfAnotherRunningProgramIsLeftAlone()
{
    QTemporaryDir dir;
    QProcess other;
    struct Killer {
        QProcess& p;
        ~Killer()
        {
            p.kill();
            p.waitForFinished();
        }
    } killer{other};
    other.start(QStringLiteral(PSI3_RUN_DRIVER), {dir.path(), "5", "6"});
    QVERIFY(other.waitForReadyRead(60000));
    QCOMPARE(other.readLine(), QByteArray("stopped 6\n"));
    const QStringList before = QDir(dir.path()).entryList(QDir::Files);
    QCOMPARE(before.size(), 3);  // the CSV, the session file, the column description
    const QString csv = dir.filePath(before.filter(".csv").value(0));
    const QByteArray rows = readAll(csv);

    ScriptedUnfinishedPrompt prompt;
    prompt.choices = {psi::UnfinishedChoice::Discard};
    prompt.confirms = {true};
    FakeClock clock;
    TMainForm form;
    setUpForm(form, dir.path(), prompt, &clock);
    form.show();
    form.offerUnfinishedSessions();
    QVERIFY(prompt.asked.isEmpty() && prompt.damaged.isEmpty() && prompt.errors.isEmpty());
    // Said, so that nobody wonders where that session went; and said again
    // when the window is activated again.
    QVERIFY2(form.Memo1->toPlainText().contains("1 session in this folder is open in another psi3."),
             qPrintable(form.Memo1->toPlainText()));
    QWidget elsewhere;
    psi::focusEntersForm(&elsewhere);  // another form had the focus
    QEvent activate(QEvent::WindowActivate);
    QApplication::sendEvent(&form, &activate);
    QVERIFY(form.Memo1->toPlainText().contains("1 session in this folder is open in another psi3."));
    QTest::mouseClick(form.GOButton, Qt::LeftButton);
    QVERIFY(form.FPresent);
    QTRY_VERIFY(form.FPresent->ReadyButton->isVisible());
    QVERIFY(!form.FPresent->dataFilePath().isEmpty());
    QVERIFY(form.FPresent->dataFilePath() != csv);
    QCOMPARE(readAll(csv), rows);

    other.kill();
    QVERIFY(other.waitForFinished());
    ScriptedUnfinishedPrompt later;
    TMainForm second;
    setUpForm(second, dir.path(), later);
    second.offerUnfinishedSessions();
    // The killed program's session is offered; the one this test's window
    // still runs is not.
    QCOMPARE(later.asked.size(), 1);
    QVERIFY(later.asked[0].contains("Answered: 6 of 80"));
    QVERIFY(later.asked[0].contains(psi::printable(csv)));
}

void ResumeTest::anUnusableDataFolderIsSaidAtOnce()
{
    QTemporaryDir dir;
    const QString file = dir.filePath("not-a-folder");
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    for (const QString& folder : {file, file + "/data"}) {
        ScriptedUnfinishedPrompt prompt;
        prompt.confirms = {false, true};
        FakeClock clock;
        TMainForm form;
        setUpForm(form, folder, prompt, &clock);
        form.show();
        form.offerUnfinishedSessions();
        QCOMPARE(prompt.errors.size(), 1);
        QVERIFY2(prompt.errors[0].contains("The data folder cannot be used") && prompt.errors[0].contains(folder),
                 qPrintable(prompt.errors[0]));
        // "GO": asked; "No" starts nothing, "Yes" runs without a data file.
        QTest::mouseClick(form.GOButton, Qt::LeftButton);
        QCOMPARE(prompt.confirmQuestions.size(), 1);
        QVERIFY(prompt.confirmQuestions[0].contains("without per-trial saving"));
        QVERIFY(!form.FPresent);
        QTest::mouseClick(form.GOButton, Qt::LeftButton);
        QVERIFY(form.FPresent);
        QTRY_VERIFY(form.FPresent->ReadyButton->isVisible());
        QVERIFY(form.FPresent->dataFilePath().isEmpty());
        QCOMPARE(prompt.errors.size(), 1);
    }
}

void ResumeTest::closingTheExperimentWindowSaysWhereTheAnswersAre()
{
    Started s;
    TMainForm& form = s.form;
    TFPresent& w = s.window();
    for (int t = 1; t <= 2; ++t) {
        QTRY_VERIFY(w.ReadyButton->isVisible());
        QTest::mouseClick(w.ReadyButton, Qt::LeftButton);
        QTest::mouseClick(w.StEButton, Qt::LeftButton);
    }
    const QString file = w.dataFilePath();
    w.close();
    // A window manager activates the main window when the experiment window
    // goes: what was said stays, with the way on.
    psi::focusEntersForm(&w);  // the experiment window had the focus
    QEvent activate(QEvent::WindowActivate);
    QApplication::sendEvent(&form, &activate);
    const QString said = form.Memo1->toPlainText();
    QVERIFY2(said.contains("closed after 2 of 80 answers") && said.contains(file)
                 && said.contains("offers to resume") && said.contains("click \"Close\" and start psi3 again"),
             qPrintable(said));
}

// Started with GO and closed before the first answer: nothing to keep,
// nothing offered at the next start.
void ResumeTest::closingBeforeTheFirstAnswerKeepsNothing()
{
    Started s;
    TFPresent& w = s.window();
    QTRY_VERIFY(w.ReadyButton->isVisible());
    QVERIFY(!w.dataFilePath().isEmpty());
    w.close();
    QVERIFY(QDir(s.dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
    QVERIFY(s.prompt.errors.isEmpty());
    QVERIFY(s.form.GOButton->isEnabled());  // a new experiment can start
}

PSI_GUI_TEST_MAIN(ResumeTest)

#include "resume_test.moc"

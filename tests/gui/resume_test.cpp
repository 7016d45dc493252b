// Unfinished experiments at start-up: the question, its three answers, the
// refusal of answers that do not replay, and a resumed experiment that ends
// in the same results file as one that was never interrupted.
#include "application.h"
#include "fakes.h"
#include "mainform.h"
#include "resultsformat.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Stands in for the dialogs: each question is recorded in the order asked and takes the next
// scripted answer from the front. Once a script runs out, the answers are Keep and No, which leave
// a session in place.
class ScriptedSessionPrompt : public psi::SessionPrompt {
public:
    QList<psi::UnfinishedChoice> choices;  // default: keep
    std::deque<bool> confirms;             // default: no
    QStringList asked, confirmQuestions, errors;
    psi::UnfinishedChoice askUnfinished(const QString& text) override
    {
        asked.append(text);
        return choices.isEmpty() ? psi::UnfinishedChoice::Keep : choices.takeFirst();
    }
    bool confirmDiscard(const QString& q) override
    {
        confirmQuestions.append(q);
        // front() on an empty deque is undefined, so the emptiness test must come first; the pop
        // below is guarded in the same way.
        const bool a = !confirms.empty() && confirms.front();
        if (!confirms.empty())
            confirms.pop_front();
        return a;
    }
    void showError(const QString& m) override { errors.append(m); }
};

// The generator is seeded afresh with 99 on each call, so the uninterrupted run and the written
// sessions share one order. With differing orders the recorded answers would not replay.
psi::SeriesOrderArray order()
{
    psi::Rng rng(99);
    return psi::ShuffledSeriesOrder(rng);
}

// Depends on the trial number alone, so clicks made later can repeat the scripted run: trial 78
// gives -1, trial 79 gives 0 and trial 80 gives 1.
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
    // Computed on first use and then shared by the tests, which get it as const so that none can
    // change what another compares with.
    static const Uninterrupted u = [] {
        Uninterrupted out;
        psi::TPsi psi1, psi2;
        psi::ExperimentRun run(psi1, psi2, order());
        run.Start();
        // TrialNo() is read as the argument, before Answer moves the run on, so answerOf sees the
        // trial being answered.
        while (!run.Finished())
            out.answers.push_back(run.Answer(answerOf(run.TrialNo())));
        out.results = psi::FormatResultsText(psi::seriesRecords(psi1), psi::seriesRecords(psi2));
        return out;
    }();
    return u;
}

// A session in `dir` with the first k answers of the uninterrupted run, as
// a crash after answer k leaves it.
std::string writeSession(const QString& dir, int k)
{
    psi::SessionInfo info;
    info.order = order();
    info.started = "2026-12-15T08:00:00.000+00:00";
    psi::TrialDataWriter w = psi::TrialDataWriter::Create(QFile::encodeName(dir).toStdString(), info);
    // t counts from 0 while trials count from 1: k = 3 writes answers[0] to answers[2], which are
    // trials 1 to 3. k must not exceed the 80 answers there are.
    for (int t = 0; t < k; ++t) {
        psi::TrialRow row;
        row.answer = uninterrupted().answers[std::size_t(t)];
        row.time = "2026-12-15T08:01:00.000+00:00";
        w.Append(row);
    }
    // The writer goes out of scope without MarkComplete, so the session still counts as
    // unfinished.
    return w.sessionPath();
}

QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class ResumeTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { psi::EnsurePFPsi(); }
    void keepAndDiscard();
    void damagedOrForeignFilesAreLeftAlone();
    void answersThatDoNotReplayAreRefused();
    void resumedExperimentEndsInTheSameResultsFile();
};

// Offers the same folder twice: the first pass must change nothing, the second may remove only the
// newer session.
void ResumeTest::keepAndDiscard()
{
    QTemporaryDir dir;
    const std::string older = writeSession(dir.path(), 3);
    QTest::qWait(1100);  // another second: another name, and newer
    const std::string newer = writeSession(dir.path(), 5);
    ScriptedSessionPrompt prompt;
    // Newest first: keep it; the older one: discard, "No", so it stays.
    prompt.choices = {psi::UnfinishedChoice::Keep, psi::UnfinishedChoice::Discard};
    // One confirmation is enough for two questions, because only Discard asks for it.
    prompt.confirms = {false};
    TMainForm f;
    f.setDataDir(dir.path());
    f.setSessionPrompt(&prompt);
    f.offerUnfinishedSessions();
    QCOMPARE(prompt.asked.size(), 2);
    QVERIFY(prompt.asked[0].contains("Answered: 5 of 80 trials"));
    // With 5 answers recorded, the next trial to show is 5 + 1 = 6.
    QVERIFY(prompt.asked[0].contains("trial 6 of 80"));
    QVERIFY(prompt.asked[0].contains("Started: 2026-12-15 08:00:00 +00:00"));
    QVERIFY(prompt.asked[1].contains("Answered: 3 of 80 trials"));
    QCOMPARE(prompt.confirmQuestions.size(), 1);
    QVERIFY(prompt.confirmQuestions[0].contains("3 recorded answers"));
    QVERIFY(!f.FPresent);
    QCOMPARE(psi::FindUnfinishedSessions(QFile::encodeName(dir.path()).toStdString()).size(), std::size_t(2));

    // Discard, confirmed: both files of that session go, the other stays.
    prompt.choices = {psi::UnfinishedChoice::Discard, psi::UnfinishedChoice::Keep};
    // The first pass used up both scripts, so they are filled again. The newer session is asked
    // about first, so Discard and this Yes fall on it.
    prompt.confirms = {true};
    f.offerUnfinishedSessions();
    QVERIFY(!QFile::exists(QString::fromStdString(newer)));
    QVERIFY(!QFile::exists(QString::fromStdString(newer).replace(".session", ".csv")));
    QVERIFY(QFile::exists(QString::fromStdString(older)));
    QVERIFY(prompt.errors.isEmpty());
}

void ResumeTest::damagedOrForeignFilesAreLeftAlone()
{
    QTemporaryDir dir;
    const QString session = QString::fromStdString(writeSession(dir.path(), 2));
    // replace() changes the string in place, so it works on a copy and leaves the session path
    // intact.
    const QString csv = QString(session).replace(".session", ".csv");
    QFile f(csv);
    QVERIFY(f.open(QIODevice::Append));
    f.write("3,1,1,0,170,0,1,1,1,t\n");  // a third row with a wrong record
    f.close();
    const QByteArray before = fileBytes(csv);
    ScriptedSessionPrompt prompt;
    TMainForm form;
    form.setDataDir(dir.path());
    form.setSessionPrompt(&prompt);
    form.offerUnfinishedSessions();
    QVERIFY(prompt.asked.isEmpty());
    QCOMPARE(prompt.errors.size(), 1);
    QVERIFY2(prompt.errors[0].contains(csv + ":4:"), qPrintable(prompt.errors[0]));
    QCOMPARE(fileBytes(csv), before);
}

void ResumeTest::answersThatDoNotReplayAreRefused()
{
    QTemporaryDir dir;
    const QString session = QString::fromStdString(writeSession(dir.path(), 4));
    const QString csv = QString(session).replace(".session", ".csv");
    // Trial 3 recorded with another stimulus than the engines choose.
    QList<QByteArray> lines = fileBytes(csv).split('\n');
    psi::AnsweredTrial a = uninterrupted().answers[2];
    // The modulo keeps the index within 0 to kNX - 1, so the row stays well formed and only the
    // replay can object to it.
    a.ix = (a.ix + 5) % psi::kNX;
    psi::TrialRow row;
    row.answer = a;
    row.time = "t";
    lines[3] = QByteArray::fromStdString(psi::FormatTrialRow(row)).chopped(1);
    QFile f(csv);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(lines.join('\n'));
    f.close();
    const QByteArray before = fileBytes(csv);
    const QByteArray sessionBefore = fileBytes(session);

    ScriptedSessionPrompt prompt;
    prompt.choices = {psi::UnfinishedChoice::Resume};
    FakeClock clock;
    TMainForm form;
    form.setClock(&clock);
    form.setDataDir(dir.path());
    form.setSessionPrompt(&prompt);
    form.offerUnfinishedSessions();
    QCOMPARE(prompt.errors.size(), 1);
    QVERIFY2(prompt.errors[0].contains("trial 3"), qPrintable(prompt.errors[0]));
    QVERIFY(!form.FPresent);
    // A refused resume must leave no window and no engines behind, with GO enabled so that a new
    // experiment can still be started.
    QVERIFY(!form.Psi1 && !form.Psi2);
    QVERIFY(form.GOButton->isEnabled());
    QCOMPARE(fileBytes(csv), before);
    QCOMPARE(fileBytes(session), sessionBefore);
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
    ScriptedSessionPrompt prompt;
    prompt.choices = {psi::UnfinishedChoice::Resume};
    FakeClock clock;
    FakeFileChooser chooser;
    chooser.answers = {resultsPath};
    FakeUserPrompt endPrompt;
    TMainForm form;
    form.setClock(&clock);
    form.setDataDir(dir.path());
    form.setSessionPrompt(&prompt);
    // Must be set before the sessions are offered, since resuming opens the window that needs
    // these fakes.
    form.setPresentSetup([&](TFPresent& p) {
        p.setFileChooser(&chooser);
        p.setUserPrompt(&endPrompt);
    });
    form.show();
    form.offerUnfinishedSessions();
    QVERIFY(prompt.errors.isEmpty());
    QVERIFY(form.FPresent);
    TFPresent& w = *form.FPresent;
    // Polls while events are processed, because the window need not have reached its trial when
    // the call returns.
    QTRY_COMPARE(w.TrialNo, 79);
    QCOMPARE(w.dataFilePath(), QString::fromStdString(sessionPath).replace(".session", ".csv"));
    for (int t = 79; t <= 80; ++t) {
        QTRY_VERIFY(w.ReadyButton->isVisible());
        QTest::mouseClick(w.ReadyButton, Qt::LeftButton);
        const int ir = answerOf(t);
        // Maps -1, 0 and 1 to the first, equal and second buttons: trial 79 gives 0 and clicks
        // StEButton, trial 80 gives 1 and clicks St2Button.
        QTest::mouseClick(ir < 0 ? w.St1Button : ir == 0 ? w.StEButton : w.St2Button, Qt::LeftButton);
    }
    QCOMPARE(chooser.calls, 1);
    QCOMPARE(fileBytes(resultsPath), QByteArray::fromStdString(uninterrupted().results));
    const psi::Session done = psi::LoadSession(sessionPath);
    QVERIFY(done.info.complete);
    // Covers the 78 answers written beforehand and the two clicked ones, so the resumed window
    // must have appended to the same data file.
    QCOMPARE(done.answers(), uninterrupted().answers);
    QVERIFY(errors.messages.isEmpty());
    QVERIFY(endPrompt.errors.isEmpty());
}

// Preparation comes before the application object is built. qExec returns the number of failed
// tests, so the exit code is 0 only when all pass.
int main(int argc, char** argv)
{
    psi::prepareApplication();
    psi::PsiApplication app(argc, argv);
    ResumeTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "resume_test.moc"

// The results file: its text from known records, the safe write and the save
// loop with its failures (missing folder, folder, device, pipe, a write that
// stops part-way) and the cancel/discard question.
#include "ui/saveresults.h"
#include "formats/resultsreader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace psi;

namespace {

struct TwoSeries {
    std::array<TTrialRec, kTrialsPerSeries> s1{};
    std::array<TTrialRec, kTrialsPerSeries> s2{};
    SeriesRecords r1() const { return SeriesRecords(s1.data(), kTrialsPerSeries); }
    SeriesRecords r2() const { return SeriesRecords(s2.data(), kTrialsPerSeries); }
};

// All three answers and both ends of the stimulus range in each series.
TwoSeries knownRecords()
{
    TwoSeries t;
    for (int n = 1; n <= kTrialsPerSeries; ++n) {
        t.s1[std::size_t(n - 1)] = {(n - 1) % 31, n % 3 - 1};
        t.s2[std::size_t(n - 1)] = {30 - (n - 1) % 31, (n + 1) % 3 - 1};
    }
    t.s1[6] = {12, -1};  // record 7: 194 pixels, "St.1 > St.2"
    return t;
}

QByteArray expectedFile()
{
    const TwoSeries t = knownRecords();
    return FormatResultsFile(t.r1(), t.r2(), QLocale::c());
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return "<unreadable>";
    return f.readAll();
}

class FakeChooser : public FileChooser {
public:
    explicit FakeChooser(std::deque<std::optional<QString>> answers) : answers_(std::move(answers)) {}
    std::optional<QString> chooseSaveFileName(const QString&) override
    {
        ++calls;
        if (before)
            before(calls);
        if (answers_.empty()) {
            ADD_FAILURE() << "save dialog offered more often than expected";
            return std::nullopt;
        }
        auto a = answers_.front();
        answers_.pop_front();
        return a;
    }
    int calls = 0;
    std::function<void(int)> before;  // runs before answer number `calls`

private:
    std::deque<std::optional<QString>> answers_;
};

class RecordingPrompt : public UserPrompt {
public:
    explicit RecordingPrompt(std::deque<bool> discardAnswers = {}) : answers_(std::move(discardAnswers)) {}
    void showError(const QString& message) override { errors << message; }
    bool confirmDiscard(const QString& q) override
    {
        questions << q;
        if (answers_.empty())
            return true;  // ends the loop; the test then sees the extra question
        const bool a = answers_.front();
        answers_.pop_front();
        return a;
    }
    QStringList errors;
    QStringList questions;

private:
    std::deque<bool> answers_;
};

} // namespace

TEST(PadLeft, PadsButNeverCuts)
{
    EXPECT_EQ(PadLeft("7", 10), QString("         7"));
    EXPECT_EQ(PadLeft("", 3), QString("   "));
    EXPECT_EQ(PadLeft("abc", 3), QString("abc"));
    EXPECT_EQ(PadLeft("abcdef", 3), QString("abcdef"));
}

TEST(ResultsFile, TextFromKnownRecords)
{
    const TwoSeries t = knownRecords();
    const QByteArray file = FormatResultsFile(t.r1(), t.r2(), QLocale::c());

    // CR LF after every line, the last one too, and no bare CR or LF.
    ASSERT_TRUE(file.endsWith("/\r\n"));
    EXPECT_EQ(file.count("\r\n"), 87);
    EXPECT_EQ(file.count('\n'), 87);
    EXPECT_EQ(file.count('\r'), 87);
    QList<QByteArray> lines = file.split('\n');
    ASSERT_EQ(lines.size(), 88);
    EXPECT_TRUE(lines.takeLast().isEmpty());
    for (QByteArray& l : lines)
        l.chop(1);  // the CR

    EXPECT_EQ(lines[0].toStdString(), "               irrec     ixrec   x_value");
    EXPECT_EQ(lines[1].toStdString(), "");
    EXPECT_EQ(lines[2].toStdString(), "Series 1...");
    EXPECT_EQ(lines[43].toStdString(), "/");
    EXPECT_EQ(lines[44].toStdString(), "");
    EXPECT_EQ(lines[45].toStdString(), "Series 2...");
    EXPECT_EQ(lines[86].toStdString(), "/");
    int fortyWide = 0;
    for (const QByteArray& l : lines)
        fortyWide += l.size() == 40 ? 1 : 0;
    EXPECT_EQ(fortyWide, 81);

    // Every record line against printf's fields; numbers restart at 1.
    for (int n = 1; n <= 40; ++n) {
        for (const auto& [first, rec] : {std::pair{3, t.s1[std::size_t(n - 1)]},
                                         std::pair{46, t.s2[std::size_t(n - 1)]}}) {
            char want[64];
            std::snprintf(want, sizeof want, "%10d%10d%10d%10.3f", n, rec.irrec, rec.ixrec,
                          170.0 + 2.0 * rec.ixrec);
            EXPECT_EQ(lines[first + n - 1].toStdString(), std::string(want)) << "line " << first + n;
        }
    }
    // A few lines by hand: -1/0/1 in column 2, both ends of the range.
    EXPECT_EQ(lines[3].toStdString(), "         1         0         0   170.000");
    EXPECT_EQ(lines[4].toStdString(), "         2         1         1   172.000");
    EXPECT_EQ(lines[5].toStdString(), "         3        -1         2   174.000");
    EXPECT_EQ(lines[9].toStdString(), "         7        -1        12   194.000");
    EXPECT_EQ(lines[33].toStdString(), "        31         0        30   230.000");
    EXPECT_EQ(lines[46].toStdString(), "         1         1        30   230.000");
}

TEST(ResultsFile, CommaLocalePutsTheDecimalsAfterAComma)
{
    const TwoSeries t = knownRecords();
    const QByteArray file = FormatResultsFile(t.r1(), t.r2(), QLocale(QLocale::German));
    const QList<QByteArray> lines = file.split('\n');
    EXPECT_EQ(lines[3].toStdString(), "         1         0         0   170,000\r");
    EXPECT_EQ(lines[33].toStdString(), "        31         0        30   230,000\r");
    EXPECT_EQ(file.size(), expectedFile().size());
    EXPECT_EQ(file.count(','), 80);
    EXPECT_EQ(file.count('.'), 6);  // only in "Series 1..." and "Series 2..."
}

TEST(ResultsFile, WritesTheNameUnchangedAndReplacesAnExistingFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString name = dir.filePath("results");  // no extension
    QFile old(name);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write(QByteArray(10000, 'x'));  // longer than the new contents
    old.close();

    QString error;
    ASSERT_TRUE(WriteResultsFile(name, expectedFile(), &error)) << error.toStdString();
    EXPECT_EQ(readAll(name), expectedFile());
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{"results"});
}

TEST(ResultsFile, LinkToARegularFileWritesItsTarget)
{
    QTemporaryDir dir;
    const QString target = dir.filePath("target.txt");
    const QString link = dir.filePath("link.txt");
    QFile t(target);
    ASSERT_TRUE(t.open(QIODevice::WriteOnly));
    t.close();
    ASSERT_TRUE(QFile::link(target, link));

    QString error;
    ASSERT_TRUE(WriteResultsFile(link, expectedFile(), &error)) << error.toStdString();
    EXPECT_EQ(readAll(target), expectedFile());
    EXPECT_TRUE(QFileInfo(link).isSymLink());
}

// A save killed between writing its temporary file and the rename leaves the
// temporary behind.  Temporaries are named after their target, and the next
// save of that target removes the ones no running save holds; a temporary
// that a save holds (locked), those of other targets and look-alike names
// stay.  Existing permissions are kept.
TEST(ResultsFile, NextSaveRemovesStaleTemporariesOfItsTarget)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString target = dir.filePath("results.txt");
    auto put = [&](const QString& name, const QByteArray& content) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    };
    put("results.txt", "old\r\n");
    ASSERT_TRUE(QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                  | QFileDevice::ReadGroup));
    struct Case {
        const char* name;
        bool removed;
    };
    const Case cases[] = {
        {"results.txt.psi3-tmp-a1B2c3", true},   // complete copy left by a kill
        {"results.txt.psi3-tmp-ZZZZZZ", true},   // empty, killed while writing
        {"results.txt.psi3-tmp-Held00", false},  // a save still writing it
        {"other.txt.psi3-tmp-a1B2c3", false},    // another target's
        {"results.txt.psi3-tmp-a1B2c", false},   // not a name a save uses
        {"results.txt.psi3-tmp-a1B2c3.bak", false},
    };
    for (const Case& c : cases)
        put(c.name, c.removed && QByteArray(c.name).endsWith("ZZZZZZ") ? QByteArray() : expectedFile());
    const QByteArray held = QFile::encodeName(dir.filePath("results.txt.psi3-tmp-Held00"));
    const int heldFd = ::open(held.constData(), O_RDONLY);
    ASSERT_GE(heldFd, 0);
    ASSERT_EQ(::flock(heldFd, LOCK_EX), 0);

    QString error;
    ASSERT_TRUE(WriteResultsFile(target, expectedFile(), &error)) << error.toStdString();
    ::close(heldFd);
    EXPECT_EQ(readAll(target), expectedFile());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    for (const Case& c : cases)
        EXPECT_EQ(QFileInfo::exists(dir.filePath(c.name)), !c.removed) << c.name;
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size(),
              1 + 4);  // the target and the four that stay
}

// Each bad name is refused or fails with a message naming the file and the
// reason; the data are kept and the next, good name gets the whole file.
TEST(SaveResults, FailuresShowTheErrorAndOfferTheDialogAgain)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString fifo = dir.filePath("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString linkToDevice = dir.filePath("null-link");
    ASSERT_TRUE(QFile::link("/dev/null", linkToDevice));
    const QString folder = dir.filePath("folder");
    ASSERT_TRUE(QDir().mkdir(folder));

    struct stat devBefore {};
    ASSERT_EQ(::stat("/dev/null", &devBefore), 0);

    struct Case {
        const char* what;
        QString name;
        const char* reason;
    };
    const Case cases[] = {
        {"missing folder", dir.filePath("no-such-folder/results.txt"), "No such file or directory"},
        {"folder", folder, "it is a folder"},
        {"device", "/dev/null", "it is a device"},
        {"pipe", fifo, "it is a pipe"},
        {"link to a device", linkToDevice, "it is a device"},
    };
    const TwoSeries t = knownRecords();
    for (const Case& c : cases) {
        const QString good = dir.filePath(QString("good-%1.txt").arg(c.what));
        FakeChooser chooser({c.name, good});
        RecordingPrompt prompt;
        EXPECT_TRUE(SaveResults(chooser, prompt, t.r1(), t.r2(), QLocale::c())) << c.what;
        EXPECT_EQ(chooser.calls, 2) << c.what;
        ASSERT_EQ(prompt.errors.size(), 1) << c.what;
        EXPECT_TRUE(prompt.errors[0].contains(c.name)) << prompt.errors[0].toStdString();
        EXPECT_TRUE(prompt.errors[0].contains(c.reason)) << prompt.errors[0].toStdString();
        EXPECT_TRUE(prompt.questions.isEmpty());
        EXPECT_EQ(readAll(good), expectedFile()) << c.what;
    }

    // The device node is untouched and nothing was left beside it.
    struct stat devAfter {};
    ASSERT_EQ(::stat("/dev/null", &devAfter), 0);
    EXPECT_TRUE(S_ISCHR(devAfter.st_mode));
    EXPECT_EQ(devAfter.st_rdev, devBefore.st_rdev);
    EXPECT_EQ(devAfter.st_ino, devBefore.st_ino);
    EXPECT_TRUE(QDir("/dev").entryList({"null.*"}, QDir::AllEntries | QDir::Hidden | QDir::System)
                    .isEmpty());
    EXPECT_TRUE(QFileInfo(fifo).exists());
    EXPECT_TRUE(QFileInfo(linkToDevice).isSymLink());
    EXPECT_TRUE(QDir(folder).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
}

// A write that stops part-way (as on a full disk): the file size limit of a
// child process is set to a few hundred bytes, so the limit stays there.  The
// existing file keeps its old contents, no partial file remains, and after
// the error the next try (with the limit lifted) writes the whole file.
TEST(SaveResults, WriteFailingPartWayKeepsTheOldFileAndTheData)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString existing = dir.filePath("existing.txt");
    const QString good = dir.filePath("second.txt");
    const QByteArray oldContents = "results of an earlier run\r\n";
    {
        QFile f(existing);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(oldContents);
    }
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pipeFds[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit original{};
        ::getrlimit(RLIMIT_FSIZE, &original);
        rlimit small = original;
        small.rlim_cur = 300;
        if (::setrlimit(RLIMIT_FSIZE, &small) != 0)
            ::_exit(3);
        FakeChooser chooser({existing, good});
        chooser.before = [&](int call) {
            if (call == 2)
                ::setrlimit(RLIMIT_FSIZE, &original);  // room again
        };
        RecordingPrompt prompt;
        const TwoSeries t = knownRecords();
        const bool saved = SaveResults(chooser, prompt, t.r1(), t.r2(), QLocale::c());
        const QByteArray report = prompt.errors.join('\n').toUtf8();
        if (::write(pipeFds[1], report.constData(), std::size_t(report.size())) < 0)
            ::_exit(4);
        ::_exit(saved && chooser.calls == 2 ? 0 : 1);
    }
    ::close(pipeFds[1]);
    QByteArray report;
    char buf[512];
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;)
        report.append(buf, n);
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const QString errors = QString::fromUtf8(report);
    EXPECT_EQ(errors.count('\n'), 0) << "one error expected: " << errors.toStdString();
    EXPECT_TRUE(errors.contains(existing)) << errors.toStdString();
    EXPECT_TRUE(errors.contains("File too large")) << errors.toStdString();
    EXPECT_EQ(readAll(existing), oldContents);
    EXPECT_EQ(readAll(good), expectedFile());
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              (QStringList{"existing.txt", "second.txt"}));
}

TEST(SaveResults, CancelThenNoOffersTheDialogAgain)
{
    QTemporaryDir dir;
    const QString name = dir.filePath("after-cancel");
    FakeChooser chooser({std::nullopt, name});
    RecordingPrompt prompt({false});
    const TwoSeries t = knownRecords();
    EXPECT_TRUE(SaveResults(chooser, prompt, t.r1(), t.r2(), QLocale::c()));
    EXPECT_EQ(prompt.questions, QStringList{"The results have not been saved. Discard them?"});
    EXPECT_TRUE(prompt.errors.isEmpty());
    EXPECT_EQ(readAll(name), expectedFile());
}

TEST(SaveResults, CancelThenYesDiscardsWithoutWriting)
{
    FakeChooser chooser({std::nullopt});
    RecordingPrompt prompt({true});
    const TwoSeries t = knownRecords();
    EXPECT_FALSE(SaveResults(chooser, prompt, t.r1(), t.r2(), QLocale::c()));
    EXPECT_EQ(chooser.calls, 1);
    EXPECT_EQ(prompt.questions.size(), 1);
    EXPECT_TRUE(prompt.errors.isEmpty());
}

// What the program writes, the reader takes back unchanged.
TEST(ResultsFile, ReaderTakesBackWhatIsWritten)
{
    const TwoSeries t = knownRecords();
    for (const QLocale& locale : {QLocale::c(), QLocale(QLocale::German)}) {
        const QByteArray file = FormatResultsFile(t.r1(), t.r2(), locale);
        const ResultsFileData d =
            ParseResultsFile(std::string_view(file.constData(), std::size_t(file.size())));
        for (std::size_t n = 0; n < 40; ++n) {
            EXPECT_EQ(d.series1[n].ixrec, t.s1[n].ixrec);
            EXPECT_EQ(d.series1[n].irrec, t.s1[n].irrec);
            EXPECT_EQ(d.series2[n].ixrec, t.s2[n].ixrec);
            EXPECT_EQ(d.series2[n].irrec, t.s2[n].irrec);
        }
    }
}

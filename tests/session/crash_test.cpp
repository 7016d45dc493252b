// Killed in the middle of an experiment (SIGKILL, so nothing is flushed or
// cleaned up): the data file holds exactly the answers given, and the
// resumed experiment ends in the same results file as an uninterrupted one.
#include "session/store.h"
#include "tests/support/testfiles.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Runs the driver; with stopAfter > 0 waits for its "stopped" line, calls
// `whileStopped` and kills it.  Returns the exit status, or -SIGKILL.
int drive(const std::string& dir, const std::string& seed, int stopAfter,
          const std::function<void()>& whileStopped = {})
{
    int out[2];
    if (::pipe(out) != 0)
        return -1000;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string stop = std::to_string(stopAfter);
    std::vector<char*> args = {const_cast<char*>(PSI3_RUN_DRIVER), const_cast<char*>(dir.c_str()),
                               const_cast<char*>(seed.c_str())};
    if (stopAfter > 0)
        args.push_back(const_cast<char*>(stop.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, PSI3_RUN_DRIVER, &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return -1001;
    }
    std::string said;
    char buf[64];
    ssize_t n;
    while (stopAfter > 0 && said.find('\n') == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0)
        said.append(buf, std::size_t(n));
    if (stopAfter > 0) {
        EXPECT_EQ(said, "stopped " + stop + "\n");
        if (whileStopped)
            whileStopped();
        ::kill(pid, SIGKILL);
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

// What psi3-analyze prints for `file` (standard output only: for a trial
// data file without a recorded display it notes on stderr that it gives no
// arcminutes).
std::string analyze(const std::string& file)
{
    std::string out;
    if (FILE* p = ::popen((std::string(PSI3_ANALYZE) + " '" + file + "' 2>/dev/null").c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// The trial data file of the one session in `dir`.
std::string dataFileIn(const std::string& dir)
{
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".csv")
            return e.path().string();
    return {};
}

} // namespace

TEST(Crash, KilledAfterKAnswersResumesToTheSameResultsFile)
{
    const std::string seed = "8";
    const TempDir wholeDir;
    const std::string& whole = wholeDir.path;
    ASSERT_EQ(drive(whole, seed, 0), 0);
    const std::string expected = slurp(whole + "/results.txt");
    ASSERT_EQ(expected.size(), 3438u);
    EXPECT_TRUE(psi::FindUnfinishedSessions(whole).empty());

    // psi3-analyze gives the same estimates from the trial data file as from
    // the results file of the run.
    const std::string fromResults = analyze(whole + "/results.txt");
    ASSERT_NE(fromResults.find("EstMean "), std::string::npos) << fromResults;
    const std::string csv = dataFileIn(whole);
    ASSERT_FALSE(csv.empty());
    EXPECT_EQ(analyze(csv), fromResults);

    for (int k : {1, 33, 79, 80}) {
        SCOPED_TRACE("killed after answer " + std::to_string(k));
        const TempDir tempDir;
        const std::string& dir = tempDir.path;
        // While the driver runs, its session is in use: another process
        // neither gets it offered nor can load it.
        ASSERT_EQ(drive(dir, seed, k,
                        [&] {
                            int inUse = 0;
                            EXPECT_TRUE(psi::FindUnfinishedSessions(dir, &inUse).empty());
                            EXPECT_EQ(inUse, 1);
                        }),
                  -SIGKILL);
        {
            // Killed, it holds nothing.  (The scan holds the session while
            // it lives, so it ends before the resume.)
            const auto found = psi::FindUnfinishedSessions(dir);
            ASSERT_EQ(found.size(), 1u);
            ASSERT_TRUE(found[0].session) << found[0].error;
            EXPECT_EQ(found[0].session->data.rows.size(), std::size_t(k));
            EXPECT_FALSE(found[0].session->data.tornLastLine);
        }

        // Resumed (a different seed would make other answers: the recorded
        // ones and the order come from the data file).
        ASSERT_EQ(drive(dir, seed, 0), 0);
        EXPECT_EQ(slurp(dir + "/results.txt"), expected);
        EXPECT_TRUE(psi::FindUnfinishedSessions(dir).empty());
    }
}

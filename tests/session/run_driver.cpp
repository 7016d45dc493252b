// A whole experiment without windows, for the crash tests: the program's
// own session object, answers fixed by seed and trial number.
//
//   psi3-run-driver DIR SEED [STOP_AFTER]
//
// Goes on with the unfinished experiment in DIR if there is one, else starts
// a new one with the series order of SEED.  After the STOP_AFTER-th answer is
// on disk it prints "stopped N" and waits to be killed.  At the end it writes
// DIR/results.txt and marks the session complete.
#include "formats/resultsformat.h"
#include "session/session.h"

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: psi3-run-driver DIR SEED [STOP_AFTER]\n");
        return 2;
    }
    // The locale of the user, as the program's toolkit sets it: the data
    // file must not depend on it.
    std::setlocale(LC_ALL, "");
    const std::string dir = argv[1];
    const std::uint64_t seed = std::strtoull(argv[2], nullptr, 10);
    const int stopAfter = argc > 3 ? std::atoi(argv[3]) : -1;
    try {
        std::unique_ptr<psi::ExperimentSession> session;
        {
            const auto unfinished = psi::FindUnfinishedSessions(dir);
            if (!unfinished.empty()) {
                session = psi::ExperimentSession::Resume(unfinished.front().session.value());
            } else {
                psi::Rng rng(seed);
                session = std::make_unique<psi::ExperimentSession>(dir);
                if (const auto error = session->Start(psi::ShuffledSeriesOrder(rng), {}))
                    throw std::runtime_error(*error);
            }
        }
        const psi::Observer observer{201.0L, 5.0L, 4.0L};
        while (!session->Finished()) {
            psi::Rng answerRng(seed * 1000 + std::uint64_t(session->TrialNo()));
            std::string writeError;
            const psi::AnsweredTrial answered =
                session->Answer(psi::SimulatedAnswer(observer, session->CurrentIx(), answerRng), {}, &writeError);
            if (!writeError.empty())
                throw std::runtime_error(writeError);
            if (answered.trial == stopAfter) {
                std::printf("stopped %d\n", stopAfter);
                std::fflush(stdout);
                for (;;)
                    ::pause();
            }
            if (!session->Finished())
                session->ChooseNext();
        }
        std::ofstream(dir + "/results.txt", std::ios::binary)
            << psi::FormatResultsText(session->Records1(), session->Records2());
        session->MarkComplete();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "psi3-run-driver: %s\n", e.what());
        return 1;
    }
    return 0;
}

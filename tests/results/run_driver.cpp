// A whole experiment without windows, for the crash tests: the program's
// run and data file, answers fixed by seed and trial number.
//
//   psi3-run-driver DIR SEED [STOP_AFTER]
//
// Goes on with the unfinished experiment in DIR if there is one, else starts
// a new one with the series order of SEED.  After the STOP_AFTER-th answer is
// on disk it prints "stopped N" and waits to be killed.  At the end it writes
// DIR/results.txt and marks the session complete.
#include "datafile.h"
#include "experimentrun.h"
#include "final.h"
#include "resultsformat.h"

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
        psi::EnsurePFPsi();
        auto psi1 = std::make_unique<psi::TPsi>();
        auto psi2 = std::make_unique<psi::TPsi>();
        std::unique_ptr<psi::ExperimentRun> run;
        std::optional<psi::TrialDataWriter> data;
        const auto unfinished = psi::FindUnfinishedSessions(dir);
        if (!unfinished.empty()) {
            const psi::Session& s = unfinished.front().session.value();
            run = std::make_unique<psi::ExperimentRun>(*psi1, *psi2, s.info.order);
            run->Start();
            psi::Replay(*run, s.answers());
            data = psi::TrialDataWriter::Continue(s);
        } else {
            psi::Rng rng(seed);
            psi::SessionInfo info;
            info.order = psi::ShuffledSeriesOrder(rng);
            info.started = psi::IsoLocalTimeNow();
            run = std::make_unique<psi::ExperimentRun>(*psi1, *psi2, info.order);
            run->Start();
            data = psi::TrialDataWriter::Create(dir, info);
        }
        const psi::Observer observer{201.0L, 5.0L, 4.0L};
        while (!run->Finished()) {
            psi::Rng answerRng(seed * 1000 + std::uint64_t(run->TrialNo()));
            psi::TrialRow row;
            row.answer = run->Record(psi::SimulatedAnswer(observer, run->Current().ix, answerRng));
            row.time = psi::IsoLocalTimeNow();
            data->Append(row);
            if (row.answer.trial == stopAfter) {
                std::printf("stopped %d\n", stopAfter);
                std::fflush(stdout);
                for (;;)
                    ::pause();
            }
            if (!run->Finished())
                run->ChooseNext();
        }
        std::ofstream(dir + "/results.txt", std::ios::binary)
            << psi::FormatResultsText(psi::seriesRecords(*psi1), psi::seriesRecords(*psi2));
        data->MarkComplete();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "psi3-run-driver: %s\n", e.what());
        return 1;
    }
    return 0;
}

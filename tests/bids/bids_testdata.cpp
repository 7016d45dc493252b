// Writes the trial data files of the BIDS validator's test into a folder:
// participant P01 with two runs in session 1 (one with a known display
// geometry, one without) and one in session 2, P02 without sessions, and one
// run recorded without labels (file names psi3-2026...).  With --simulated
// also a run of psi3-simulate, participant S01 (psi3-sub-S01-...).
#include "tests/apps/simulated_runs.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
    if (argc != 2 && !(argc == 3 && std::string(argv[2]) == "--simulated")) {
        std::fprintf(stderr, "usage: bids_testdata FOLDER [--simulated]\n");
        return 2;
    }
    try {
        const std::string dir = argv[1];
        WriteRunFiles(dir, {"P01", "1", "2026-12-01T09:00:00.000+01:00", 1, true});
        WriteRunFiles(dir, {"P01", "1", "2026-12-01T10:00:00.000+01:00", 2, false});
        WriteRunFiles(dir, {"P01", "2", "2026-12-08T09:00:00.000+01:00", 3, true});
        WriteRunFiles(dir, {"P02", "", "2026-12-02T09:00:00.000+01:00", 4, false});
        WriteRunFiles(dir, {"", "", "2026-12-03T09:00:00.000+01:00", 5, true});
        if (argc == 3)
            WriteRunFiles(dir, {"S01", "", "2026-12-04T09:00:00.000+01:00", 6, false, psi::kTrials, true});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bids_testdata: %s\n", e.what());
        return 1;
    }
    return 0;
}

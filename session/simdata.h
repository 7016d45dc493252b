#pragma once
// A simulated run written as the program writes an observer's session: the
// trial data file with its session file and column description, through the
// program's own writer (psi3-simulate --trial-data).  No Qt.
//
// What the simulation does not have is filled in with constants: each trial
// shows the standard and the comparison for their nominal 2000 ms, the
// observer answers at once (response_ms 0), and answer n is given n times
// 6 s (one trial's presentation) after the start.
#include "model/records.h"
#include "session/series.h"
#include "session/store.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace psi {

// Seconds from the start of a simulated run to its n-th answer, per answer.
inline constexpr int kSimulatedSecondsPerTrial = 6;
inline constexpr double kSimulatedLineMs = 2000;  // standard and comparison

// Where and how the runs are written: the data folder, the session label
// (empty, or ASCII letters and digits) and the display the run is said to
// have been shown on (unknown by default: no arcminutes).
struct SimulatedDataTarget {
    std::string dir;
    std::string session;
    DisplayGeometry geometry;
};

// The participant label of the run of `seed`: "sim42".
std::string SimulatedParticipant(std::uint64_t seed);

// Writes the finished run of `seed` (its series order and the 80 answers in
// the order given) as a complete session started at `start`: Create,
// Append for each answer, MarkComplete, all out of sight until the three
// files are renamed into place (WriteWholeSession).  The true observer goes
// into the session file and the column description.  Returns the CSV's
// path; throws DataFileError.
std::string WriteSimulatedRun(const SimulatedDataTarget& target, const Observer& obs, std::uint64_t seed,
                              const SeriesOrderArray& order, const std::vector<AnsweredTrial>& answers,
                              std::time_t start, const Procedure& procedure = Procedure{}, int trialsRun = 0);

} // namespace psi

#pragma once
// The procedure file: what a session runs (the series, the stimuli, the
// timing, the grid of observer parameters, when to stop and what the
// observer sees), as JSON checked against the schema shipped with the
// program (procedures/psi3-procedure.schema.json, built in).  The built-in
// default is the experiment as the program has always run it.  A procedure
// travels with its session as its canonical text and that text's SHA-256.
// No Qt.
#include "model/design.h"

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace psi {

// "FILE: /json/pointer: what is wrong".
class ProcedureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// from, from + step, ... to.
struct ValueRange {
    double from = 0, to = 0, step = 1;
    int count() const;  // the number of values (after CheckProcedure)
    double value(int i) const { return from + step * i; }
    bool operator==(const ValueRange&) const = default;
};

inline constexpr const char* kDefaultProcedureDescription =
    "The experiment as psi3 has always run it: a 200-pixel standard, comparisons of 170 to 230 pixels in steps of 2, "
    "two interleaved series of 40 trials, the posterior plots shown on the Ready screen, answers by mouse.";

// Default-constructed: the experiment as the program has always run it.
struct Procedure {
    std::string name = "default";
    std::string description = kDefaultProcedureDescription;
    int seriesCount = 2;
    int trialsPerSeries = 40;
    enum class Unit { Px, Arcmin } unit = Unit::Px;
    double standard = 200;
    ValueRange comparisons{170, 230, 2};
    int positionJitterPx = 0;
    struct Timing {
        int blankBefore = 500, standard = 2000, gap = 1000, comparison = 2000, blankAfter = 500;
        bool operator==(const Timing&) const = default;
    } timingMs;
    ValueRange mean{170, 230, 2};
    ValueRange sigma{0.5, 25.5, 0.5};
    ValueRange criterion{1, 21, 1};
    // Stop when the combined posterior's interval of `parameter` at `level`
    // is at most `width` wide (after minTrials per series).
    struct IntervalTarget {
        std::string parameter;  // mean, sigma, jnd or criterion
        double level = 0.95;
        double width = 0;
        bool operator==(const IntervalTarget&) const = default;
    };
    // The model's lapse rate ("model": {"lapse": ...}): the share of trials
    // the observer answers at random; 0 (null) is the model without lapses.
    double lapse = 0;
    // Or the lapse rate as a fourth grid parameter ("lapse": {"from", "to",
    // "step", optionally "prior"}), marginalised and estimated.
    std::optional<ValueRange> lapseGrid;
    std::vector<double> lapsePrior;  // a weight per lapse value ("prior"); empty: uniform
    // How stimuli are chosen ("choose_by", "interest"): by the whole
    // posterior, or by the marginal posterior of the parameters of interest
    // ("mean", "sigma", "criterion", "lapse").
    bool chooseByMarginal = false;
    std::vector<std::string> interest;
    int minTrials = 40;
    std::optional<IntervalTarget> stopInterval;
    bool observerSeesPosterior = true;
    // Key names for "St.1 > St.2", "St.1 = St.2" and "St.1 < St.2".
    std::optional<std::array<std::string, 3>> answerKeys;
    std::optional<std::uint64_t> seed;  // fixes the series order and the jitter

    bool operator==(const Procedure&) const = default;
};

// The experiment as the program has always run it.
Procedure DefaultProcedure();

// The word for the procedure's lengths in what a person reads: "pixels" or
// "arcmin".
inline const char* LengthUnitWord(const Procedure& p) { return p.unit == Procedure::Unit::Arcmin ? "arcmin" : "pixels"; }

// The design the engines run for a checked procedure: its grid, its
// comparisons (in the procedure's unit) and trials per series.  The default
// procedure gives the default design, bit for bit.
Design DesignOf(const Procedure& p);

// A procedure file is small; a larger one is refused unread.
inline constexpr std::size_t kMaxProcedureBytes = 64 * 1024;
// The response table of a grid and stimulus set must fit in this.
inline constexpr double kMaxResponseTableBytes = 1024.0 * 1024 * 1024;

// Where a procedure comes from.  A file is checked for everything a new run
// needs; the procedure a session recorded (its column description) skips
// the checks of the answer keys' names and of grids that contradicting
// answers can empty, so that sessions recorded before those checks stay
// readable and resumable (a key name no longer taken just answers nothing).
enum class ProcedureOrigin { File, Recorded };

// Parses and checks the text of a procedure file; `name` goes into the
// messages.  Throws ProcedureError naming the JSON pointer and the reason.
Procedure ParseProcedure(std::string_view text, const std::string& name,
                         ProcedureOrigin origin = ProcedureOrigin::File);
// Reads and parses the file at `path` (at most kMaxProcedureBytes).
Procedure ReadProcedureFile(const std::string& path);

// The checks beyond the schema (ranges that step evenly, a grid that fits
// in memory and keeps every answer possible, a stopping rule within the
// trials, answer keys of formats/keynames.h); nullopt when it passes, else
// "/pointer: reason".
std::optional<std::string> ProcedureProblem(const Procedure& p, ProcedureOrigin origin = ProcedureOrigin::File);

// The bytes the response table of `p` needs (three answers, every grid
// point, every comparison; long double).
double ResponseTableBytes(const Procedure& p);

// One text per procedure: the keys in the documented order, two-space
// indent, numbers as the shortest decimal that reads back the same.
std::string CanonicalProcedureText(const Procedure& p);
// Lower-case hex SHA-256 of `bytes`.
std::string Sha256Hex(std::string_view bytes);
// The hash that names a procedure: of its canonical text.
std::string ProcedureSha256(const Procedure& p);

// The schema the files are checked against (as shipped).
std::string_view ProcedureSchemaText();

} // namespace psi

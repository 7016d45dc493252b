#pragma once
// The lines a session draws: the standard and each comparison in whole
// pixels for the display at hand (a procedure in visual angle needs its
// geometry), each trial's horizontal shift, and what a trial data row
// records of them.  No Qt.
#include "formats/procedure.h"
#include "model/geometry.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace psi {

// The display cannot show a procedure's lines (unknown geometry, lengths
// that draw alike, lines that do not fit).
class StimulusError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The columns of kTrialDataHeaderWithStimuli beyond the others.
struct StimulusColumns {
    int xDrawnPx = 0;              // the comparison's drawn columns
    double standardValue = 0;      // the procedure's standard, in its unit
    int standardDrawnPx = 0;       // its drawn columns
    std::optional<double> standardArcmin;  // empty when the geometry is unknown
    int jitterPx = 0;              // both lines' horizontal shift
    bool operator==(const StimulusColumns&) const = default;
};

// The comparison ix of `design` in whole pixels, its x_value (the
// procedures the files hold have whole-pixel comparisons).
int ComparisonPixels(const Design& design, int ix);

// Whether a procedure's rows take kTrialDataHeaderWithStimuli: lengths in
// arcmin, or lines shifted at random.
bool RowsWithStimuli(const Procedure& p);

// The shift of trial `trial`'s lines, a whole number of pixels in
// [-maxPx, maxPx]: a fixed hash of (seed, trial) mapped evenly onto the
// range, so that the shifts of the trials still to come are the same after
// a resume.  0 when maxPx is 0.
int JitterPx(std::uint64_t seed, int trial, int maxPx);

// The lines a session draws, from its procedure and the display it runs
// on (a resumed one: the geometry its session file records): the nominal
// length in whole pixels of the standard and of each comparison, and each
// trial's shift.  The same procedure, geometry and seed give the same
// lines.
struct SessionStimuli {
    Procedure::Unit unit = Procedure::Unit::Px;
    bool withStimuli = false;  // rows in kTrialDataHeaderWithStimuli
    double standardValue = 0;
    int standardPx = 0;
    std::vector<int> comparisonPx;  // by ix
    DisplayGeometry geometry;
    int jitterMaxPx = 0;
    std::uint64_t jitterSeed = 0;

    int jitterPx(int trial) const { return JitterPx(jitterSeed, trial, jitterMaxPx); }
    std::optional<double> comparisonArcmin(int ix) const;
    // What a row of trial `trial` with comparison `ix` records of them.
    StimulusColumns columns(int trial, int ix) const;
};

// Throws StimulusError saying why the display cannot show `p`: arcmin
// without the screen width or viewing distance, or two comparisons that
// would draw the same pixels.
SessionStimuli StimuliOf(const Procedure& p, const DisplayGeometry& g, std::uint64_t jitterSeed = 0);
// Why the lines, shifted by up to their jitter, do not fit in a stimulus
// area `widthPx` wide (drawn centred, as the experiment window draws
// them); nullopt when they do.
std::optional<std::string> LinesDoNotFit(const SessionStimuli& s, int widthPx);

} // namespace psi

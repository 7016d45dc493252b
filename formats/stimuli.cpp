/*
 * Turns a procedure's nominal lengths into the whole-pixel lines a display draws, and works out
 * each trial's sideways shift. StimuliOf fills a SessionStimuli, whose members then look up the
 * stored lengths by ix and hash the shift from seed and trial at each call. The stored lengths are
 * nominal; DrawnColumns converts them where a row or a message needs the columns covered.
 * LinesDoNotFit tests the finished lines against a window width.
 */
#include "formats/stimuli.h"

#include "formats/text.h"

#include <algorithm>

namespace psi {

int ComparisonPixels(const Design& d, int ix)
{
    return static_cast<int>(d.x.value(ix));
}

bool RowsWithStimuli(const Procedure& p)
{
    return p.unit == Procedure::Unit::Arcmin || p.positionJitterPx > 0;
}

int JitterPx(std::uint64_t seed, int trial, int maxPx)
{
    if (maxPx <= 0)
        return 0;
    // SplitMix64's finaliser over the seed and the trial: every trial's
    // shift on its own, whatever the order the trials are asked in.
    std::uint64_t z = seed + 0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(trial);
    // The unsigned products wrap modulo 2^64, which the hash relies on.
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    // The high word of z * (2J + 1): even over the range to within 2^-50.
    const auto span = static_cast<unsigned __int128>(2 * maxPx + 1);
    // The product needs 128 bits; its high word lies in 0 to 2J. With J = 5 the span is 11, so z =
    // 2^63 gives 5 and a shift of 0, and the largest z gives 10 and a shift of 5.
    return static_cast<int>((static_cast<unsigned __int128>(z) * span) >> 64) - maxPx;
}

std::optional<double> SessionStimuli::comparisonArcmin(int ix) const
{
    return ArcminOfLine(geometry, comparisonPx[std::size_t(ix)]);
}

// ix must lie on the comparison grid, as the index is not checked.
StimulusColumns SessionStimuli::columns(int trial, int ix) const
{
    StimulusColumns c;
    c.xDrawnPx = DrawnColumns(comparisonPx[std::size_t(ix)]);
    c.standardValue = standardValue;
    c.standardDrawnPx = DrawnColumns(standardPx);
    c.standardArcmin = ArcminOfLine(geometry, standardPx);
    c.jitterPx = jitterPx(trial);
    return c;
}

SessionStimuli StimuliOf(const Procedure& p, const DisplayGeometry& g, std::uint64_t jitterSeed)
{
    SessionStimuli s;
    s.unit = p.unit;
    s.withStimuli = RowsWithStimuli(p);
    s.standardValue = p.standard;
    s.geometry = g;
    s.jitterMaxPx = p.positionJitterPx;
    s.jitterSeed = jitterSeed;
    const Design d = DesignOf(p);
    // Pixel lengths need no geometry, so this branch returns before the display is looked at.
    if (p.unit == Procedure::Unit::Px) {
        s.standardPx = static_cast<int>(p.standard);
        for (int ix = 0; ix < d.x.n; ++ix)
            s.comparisonPx.push_back(ComparisonPixels(d, ix));
        return s;
    }
    // Each missing measure is collected so that one message names them all. missing[0] relies on
    // known() being false only when one of these three is not positive.
    if (!g.known()) {
        std::vector<std::string> missing;
        if (g.widthPx <= 0)
            missing.push_back("the screen's width in pixels");
        if (g.widthMm <= 0)
            missing.push_back("the screen's width in millimetres (\"Screen width (mm)\"; the system reports "
                              "no plausible one)");
        if (g.viewingDistanceCm <= 0)
            missing.push_back("the viewing distance (\"Distance (cm)\")");
        std::string what = missing[0];
        for (std::size_t i = 1; i < missing.size(); ++i)
            what += " and " + missing[i];
        throw StimulusError("its lengths are visual angles (arcmin), which become pixels only with the display's "
                            "geometry; missing: " + what + ". Enter it in the main window before GO");
    }
    // The optional results here and in the loop are dereferenced untested; this rests on the
    // known() check above.
    s.standardPx = *LinePixelsOfArcmin(g, p.standard);
    for (int ix = 0; ix < d.x.n; ++ix) {
        const double arcmin = static_cast<double>(d.x.value(ix));
        s.comparisonPx.push_back(*LinePixelsOfArcmin(g, arcmin));
        // Angles rise with ix, and so do their lengths: only neighbours can
        // draw alike.
        if (ix > 0 && s.comparisonPx[std::size_t(ix)] == s.comparisonPx[std::size_t(ix - 1)])
            throw StimulusError("the comparisons of " + ShortestDecimal(static_cast<double>(d.x.value(ix - 1))) + " and " + ShortestDecimal(static_cast<double>(d.x.value(ix)))
                                + " arcmin both draw a line of " + std::to_string(DrawnColumns(s.comparisonPx.back()))
                                + " pixels at this display, so the observer would see the same line for "
                                  "different comparisons: a larger viewing distance or a larger step between "
                                  "the comparisons separates them");
    }
    return s;
}

std::optional<std::string> LinesDoNotFit(const SessionStimuli& s, int widthPx)
{
    // The lines share one centre, so if the longest fits, the shorter ones do.
    int longest = s.standardPx;
    for (const int px : s.comparisonPx)
        longest = std::max(longest, px);
    // As the window draws a line: its first column at centre - len/2 plus
    // the shift, DrawnColumns(len) columns, the centre at width/2.
    const int centre = widthPx / 2;
    // For a width of 100, a longest line of 41 and shifts up to 5, the columns used run from 50 -
    // 20 - 5 = 25 to 50 - 20 + 40 - 1 + 5 = 74. At a width of 48 the first would be -1, which is
    // refused.
    const int first = centre - longest / 2 - s.jitterMaxPx;
    const int last = centre - longest / 2 + DrawnColumns(longest) - 1 + s.jitterMaxPx;
    if (first >= 0 && last < widthPx)
        return std::nullopt;
    return "the longest line (" + std::to_string(DrawnColumns(longest)) + " pixels)"
        + (s.jitterMaxPx > 0 ? " shifted by up to " + std::to_string(s.jitterMaxPx) + " pixels either way" : "")
        + " does not fit in the window's " + std::to_string(widthPx) + " pixels";
}

} // namespace psi

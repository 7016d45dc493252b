/*
 * Converts pixel lengths to arcminutes and back from the screen's width and viewing distance; the
 * inverse picks its result by running candidates through the forward conversion.
 */
#include "model/geometry.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace psi {

std::optional<double> DisplayGeometry::mmPerPixel() const
{
    if (widthPx <= 0 || widthMm <= 0)
        return std::nullopt;
    return widthMm / widthPx;
}

double PlausibleWidthMm(double overrideMm, double reportedMm)
{
    if (overrideMm > 0)
        return overrideMm;
    // Both bounds count as plausible; a NaN fails the comparisons and ends as 0.
    if (reportedMm >= kMinPlausibleWidthMm && reportedMm <= kMaxPlausibleWidthMm)
        return reportedMm;
    return 0;
}

int DrawnColumns(int nominalPx)
{
    return nominalPx - 1;
}

std::optional<double> ArcminOfPixels(const DisplayGeometry& g, double px)
{
    if (!g.known())
        return std::nullopt;
    // known() covers both conditions of mmPerPixel(), so the dereference finds a value.
    const double halfMm = px * *g.mmPerPixel() / 2;
    const double distanceMm = g.viewingDistanceCm * 10;
    return 2 * std::atan(halfMm / distanceMm) * (180 / std::numbers::pi) * 60;
}

std::optional<double> ArcminOfLine(const DisplayGeometry& g, double nominalPx)
{
    return ArcminOfPixels(g, nominalPx - 1);
}

std::optional<int> LinePixelsOfArcmin(const DisplayGeometry& g, double arcmin)
{
    if (!g.known())
        return std::nullopt;
    // The inverse of ArcminOfPixels gives the columns; only the two whole
    // lengths around it can be nearest, as the angle grows with the length.
    const double halfRadians = arcmin / 60 / (180 / std::numbers::pi) / 2;
    const double columns = 2 * g.viewingDistanceCm * 10 * std::tan(halfRadians) / *g.mmPerPixel();
    // A line covers one column fewer than its length: 9.4 columns give 10 (9 drawn), compared with
    // 11 (10 drawn). The max holds tiny angles at one drawn column.
    const int shorter = std::max(2, static_cast<int>(std::floor(columns)) + 1);
    const double below = std::abs(*ArcminOfLine(g, shorter) - arcmin);
    const double above = std::abs(*ArcminOfLine(g, shorter + 1) - arcmin);
    // The strict comparison gives a tie to the shorter line.
    return above < below ? shorter + 1 : shorter;
}

} // namespace psi

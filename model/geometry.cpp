#include "model/geometry.h"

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
    const double halfMm = px * *g.mmPerPixel() / 2;
    const double distanceMm = g.viewingDistanceCm * 10;
    return 2 * std::atan(halfMm / distanceMm) * (180 / std::numbers::pi) * 60;
}

std::optional<double> ArcminOfLine(const DisplayGeometry& g, double nominalPx)
{
    return ArcminOfPixels(g, nominalPx - 1);
}

} // namespace psi

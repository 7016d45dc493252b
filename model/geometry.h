#pragma once
// The display as the session records it, and visual angle from it.  No Qt.
//
// Lengths on the screen become visual angle only when both the screen's
// physical width and the viewing distance are known; nothing is invented
// when either is missing.
#include <optional>

namespace psi {

// Reported widths outside this range are taken for nonsense: projectors and
// some monitors report 0 mm, 1 mm or the size of a cinema screen.
inline constexpr double kMinPlausibleWidthMm = 100;
inline constexpr double kMaxPlausibleWidthMm = 3000;
// A viewing distance outside this range is a typing error (a width typed
// into the distance, a missing or extra digit).
inline constexpr double kMinPlausibleDistanceCm = 10;
inline constexpr double kMaxPlausibleDistanceCm = 1000;

struct DisplayGeometry {
    int widthPx = 0;  // the screen in pixels
    int heightPx = 0;
    double reportedWidthMm = 0;  // as the system reports it, 0 = nothing
    double reportedHeightMm = 0;
    double widthMm = 0;            // used for visual angle, 0 = unknown
    double refreshHz = 0;          // 0 = unknown
    double viewingDistanceCm = 0;  // 0 = unknown

    // Both the millimetres per pixel and the distance are known.
    bool known() const { return widthPx > 0 && widthMm > 0 && viewingDistanceCm > 0; }
    // Millimetres per pixel, nullopt when the width is unknown.
    std::optional<double> mmPerPixel() const;
    bool operator==(const DisplayGeometry&) const = default;
};

// The width to use: the experimenter's override when given (> 0), else the
// reported width when it is plausible, else 0 (unknown).
double PlausibleWidthMm(double overrideMm, double reportedMm);

// The pixel columns a line of `nominalPx` covers: lines are drawn with their
// end pixel excluded, so the 200-pixel standard covers 199 columns.  A ruler
// on the screen measures these.
int DrawnColumns(int nominalPx);

// The visual angle, in arcminutes, of `px` pixels centred on the line of
// sight: 2·atan(px·mm_per_px / (2·distance)).  nullopt unless the geometry is
// known.  For a line, pass its drawn columns; for a difference of lengths (an
// estimate in pixels), the pixels themselves.
std::optional<double> ArcminOfPixels(const DisplayGeometry& g, double px);

// The visual angle of a line of `nominalPx` pixels as the program draws it
// (its drawn columns, nominalPx - 1): for the comparison lengths and for the
// PSE, which is a length.  Sigma, JND and Criterion are differences of
// lengths, where the excluded end pixel cancels: ArcminOfPixels.
std::optional<double> ArcminOfLine(const DisplayGeometry& g, double nominalPx);

// The nominal length, in whole pixels, of the line whose drawn columns come
// nearest to `arcmin` at this display (of two equally near, the shorter); at
// least 2, one drawn column.  A pure function of the geometry's values, so a
// resumed session draws what it drew before.  nullopt unless the geometry is
// known.
std::optional<int> LinePixelsOfArcmin(const DisplayGeometry& g, double arcmin);

} // namespace psi

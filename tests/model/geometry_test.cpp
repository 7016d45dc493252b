// Visual angle from the display geometry, against values computed by hand.
#include "model/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace {

psi::DisplayGeometry geometry(int widthPx, double widthMm, double distanceCm)
{
    psi::DisplayGeometry g;
    g.widthPx = widthPx;
    g.widthMm = widthMm;
    g.viewingDistanceCm = distanceCm;
    return g;
}

// atan and a few roundings: a handful of units in the last place.
constexpr double kUlps = 16 * std::numeric_limits<double>::epsilon();

} // namespace

TEST(VisualAngle, MatchesHandComputedValues)
{
    struct Case {
        const char* what;
        psi::DisplayGeometry g;
        double px;
        double arcmin;
    } cases[] = {
        // 199 drawn columns x 0.25 mm = 49.75 mm at 570 mm:
        // 2 atan(49.75 / 1140) = 0.0872253... rad = 299.8586888729132 arcmin.
        {"the standard at 57 cm on a 0.25 mm pixel", geometry(1920, 480, 57), 199, 299.8586888729132},
        // Half the length equals the distance: 2 atan(1) = 90 degrees.
        {"a right angle", geometry(1000, 1000, 10), 200, 5400},
        // At 1800/pi mm a millimetre subtends 2 arcmin (nearly: atan, not the
        // small-angle value), so a 0.25 mm pixel 1.5.
        {"one pixel at 57.3 cm", geometry(1920, 480, 180 / std::numbers::pi), 1, 1.4999999762017648},
        {"nothing", geometry(1920, 480, 57), 0, 0},
    };
    for (const Case& c : cases) {
        const auto a = psi::ArcminOfPixels(c.g, c.px);
        ASSERT_TRUE(a) << c.what;
        EXPECT_NEAR(*a, c.arcmin, c.arcmin * kUlps) << c.what;
    }
    // A line is its drawn columns: the 200-pixel standard covers 199.
    EXPECT_EQ(psi::DrawnColumns(200), 199);
    EXPECT_EQ(psi::ArcminOfLine(geometry(1920, 480, 57), 200), psi::ArcminOfPixels(geometry(1920, 480, 57), 199));
}

TEST(VisualAngle, NothingIsInventedWhenTheGeometryIsUnknown)
{
    EXPECT_FALSE(psi::ArcminOfPixels(geometry(1920, 0, 57), 199));  // width unknown
    EXPECT_FALSE(psi::ArcminOfPixels(geometry(1920, 480, 0), 199));  // distance unknown
    EXPECT_FALSE(psi::ArcminOfPixels(geometry(0, 480, 57), 199));    // pixels unknown
    EXPECT_FALSE(geometry(1920, 0, 57).mmPerPixel());
    EXPECT_DOUBLE_EQ(*geometry(1920, 480, 0).mmPerPixel(), 0.25);
}

TEST(VisualAngle, ReportedWidthsOutsideThePlausibleRangeCountAsUnknown)
{
    struct Case {
        double override, reported, used;
    } cases[] = {
        {0, 0, 0},       {0, 1, 0},          {0, 99.9, 0},  {0, 100, 100},
        {0, 531, 531},   {0, 3000, 3000},    {0, 3001, 0},  {520, 1, 520},  // the override wins
        {520, 600, 520},
    };
    for (const Case& c : cases)
        EXPECT_EQ(psi::PlausibleWidthMm(c.override, c.reported), c.used) << c.override << " " << c.reported;
}

// An angle becomes the whole-pixel line whose drawn columns come nearest to
// it: against a search of every length, at displays of coarse and fine
// pixels, near and far.
TEST(VisualAngle, AnAngleIsDrawnAsTheNearestWholeLine)
{
    const psi::DisplayGeometry displays[] = {geometry(1920, 531.3, 57), geometry(800, 400, 57),
                                             geometry(3840, 600, 120), geometry(1280, 2000, 10)};
    for (const psi::DisplayGeometry& g : displays) {
        for (double arcmin = 1; arcmin <= 900; arcmin += 7.25) {
            int best = 2;
            for (int px = 3; px < 20000; ++px)
                if (std::abs(*psi::ArcminOfLine(g, px) - arcmin) < std::abs(*psi::ArcminOfLine(g, best) - arcmin))
                    best = px;
            EXPECT_EQ(psi::LinePixelsOfArcmin(g, arcmin), best) << g.widthMm << " mm, " << arcmin << " arcmin";
        }
    }
    EXPECT_EQ(psi::LinePixelsOfArcmin(geometry(800, 400, 0), 300), std::nullopt);
    EXPECT_EQ(psi::LinePixelsOfArcmin(geometry(800, 0, 57), 300), std::nullopt);
}

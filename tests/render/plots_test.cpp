// Pixel and text tests of the posterior plot, the summary plot and the
// axis-end labels, drawn offscreen on canvases of chosen sizes.
#include "render/plots.h"

#include <QFontMetrics>
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <vector>

using namespace psi;

namespace {

const QRgb kBlue = qRgb(0, 0, 255);
const QRgb kGreen = qRgb(0, 128, 0);
const QRgb kRed = qRgb(255, 0, 0);
const QRgb kWhite = qRgb(255, 255, 255);
const QRgb kBlack = qRgb(0, 0, 0);

// Hue classes that also catch the anti-aliased edges of glyphs.
bool bluish(QRgb p) { return qBlue(p) - std::max(qRed(p), qGreen(p)) > 60; }
bool greenish(QRgb p) { return qGreen(p) - std::max(qRed(p), qBlue(p)) > 30; }
bool reddish(QRgb p) { return qRed(p) - std::max(qGreen(p), qBlue(p)) > 60; }

template <class Pred>
std::vector<QPoint> pixelsWhere(const QImage& img, Pred pred)
{
    std::vector<QPoint> out;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (pred(img.pixel(x, y)))
                out.emplace_back(x, y);
    return out;
}

std::set<int> columnsInRow(const QImage& img, int y, bool (*pred)(QRgb))
{
    std::set<int> xs;
    for (int x = 0; x < img.width(); ++x)
        if (pred(img.pixel(x, y)))
            xs.insert(x);
    return xs;
}

std::vector<Real> uniformPosterior()
{
    return std::vector<Real>(kGrid, 1.0L / kGrid);
}

// Text boxes at font size 10 / 12 as the plots lay them out.
QRect textBox(const QFont& font, int x, int y, const QString& text)
{
    const QFontMetrics fm(font);
    return QRect(x, y, fm.horizontalAdvance(text), fm.height());
}

QFont fontOfSize(int points)
{
    Canvas c(QSize(10, 10));
    c.setFontSize(points);
    return c.font();
}

} // namespace

// ---------------------------------------------------------------- posterior

TEST(PosteriorPlot, UniformPosteriorGivesThreeFlatCurvesWithRedOnTop)
{
    // H = 600: the curves lie on row 60, below the three legends.
    Canvas c(QSize(105, 600));
    const std::vector<Real> p = uniformPosterior();
    const TMarginals m = DrawPosteriorPlot(c, p.data());
    const QImage& img = c.image();

    const int h = QFontMetrics(c.font()).height();
    ASSERT_LT(3 * h + 6, 60);
    // Index 0 at x = 0 and the last index at x = W: the whole row is drawn.
    for (int x = 0; x < 105; ++x)
        ASSERT_EQ(img.pixel(x, 60), kRed) << "x = " << x;
    for (int y : {59, 61})
        EXPECT_TRUE(columnsInRow(img, y, reddish).empty()) << "row " << y;

    // Blue and green show only in their legends: red hides their curves.
    const QRect meanBox = textBox(c.font(), 3, 3, "Mean");
    const QRect sigmaBox = textBox(c.font(), 3, h + 3, "Sigma");
    const QRect crtrnBox = textBox(c.font(), 3, 2 * h + 6, "Crtrn");
    const auto blue = pixelsWhere(img, bluish);
    const auto green = pixelsWhere(img, greenish);
    const auto red = pixelsWhere(img, reddish);
    EXPECT_FALSE(blue.empty());
    EXPECT_FALSE(green.empty());
    for (QPoint q : blue)
        EXPECT_TRUE(meanBox.contains(q)) << q.x() << "," << q.y();
    for (QPoint q : green)
        EXPECT_TRUE(sigmaBox.contains(q)) << q.x() << "," << q.y();
    int redText = 0;
    for (QPoint q : red) {
        if (q.y() == 60)
            continue;
        ++redText;
        EXPECT_TRUE(crtrnBox.contains(q)) << q.x() << "," << q.y();
    }
    EXPECT_GT(redText, 0);

    // Returned marginals, and the state the canvas is left in.
    const TMarginals expected = ComputeMarginals(p.data());
    for (int i = 0; i < kNMean; ++i)
        EXPECT_EQ(m.MargMean[i], expected.MargMean[i]);
    EXPECT_EQ(m.MaxSigma, expected.MaxSigma);
    EXPECT_EQ(m.MaxCrtrn, expected.MaxCrtrn);
    EXPECT_EQ(c.penColor(), QColor(255, 0, 0));
    EXPECT_EQ(c.fontColor(), QColor(255, 0, 0));
    EXPECT_EQ(c.font().pixelSize(), fontOfSize(10).pixelSize());
}

TEST(PosteriorPlot, MeanPeaksAtHalfPixelsGoToTheEvenNeighbour)
{
    // Mass only at odd mean indices (sigma and criterion index 0), equal at
    // each: the mean curve touches row 60 exactly at x(i) = nearest(3.5 i),
    // every one of them a half.
    std::vector<Real> p(kGrid, 0.0L);
    for (int i = 1; i < kNMean; i += 2)
        p[std::size_t(gridIndex(i, 0, 0))] = 1.0L / 15;
    Canvas c(QSize(105, 600));
    DrawPosteriorPlot(c, p.data());

    const std::set<int> expected{4, 10, 18, 24, 32, 38, 46, 52, 60, 66, 74, 80, 88, 94, 102};
    EXPECT_EQ(columnsInRow(c.image(), 60, bluish), expected);
    // Sigma and criterion have their whole mass at index 0: both start at
    // (0, 60), where red covers green.
    EXPECT_EQ(c.image().pixel(0, 60), kRed);
}

TEST(PosteriorPlot, PosteriorWithoutMassDrawsOnlyTheLegends)
{
    // Never produced by the engine; the curves then lie on y = H, out of sight.
    std::vector<Real> p(kGrid, 0.0L);
    Canvas c(QSize(105, 200));
    DrawPosteriorPlot(c, p.data());
    const int h = QFontMetrics(c.font()).height();
    for (QPoint q : pixelsWhere(c.image(), [](QRgb px) { return px != kWhite; }))
        EXPECT_LT(q.y(), 3 * h + 6) << q.x() << "," << q.y();
}

TEST(PosteriorPlot, ValueThatIsNotANumberDropsToTheBottom)
{
    // Criterion index 6 (x = nearest(31.5) = 32) becomes NaN: the red curve
    // dips from row 60 to y = H there instead of jumping far off the image.
    std::vector<Real> p = uniformPosterior();
    p[std::size_t(gridIndex(4, 5, 6))] = std::numeric_limits<Real>::quiet_NaN();
    Canvas c(QSize(105, 600));
    DrawPosteriorPlot(c, p.data());
    EXPECT_EQ(c.image().pixel(26, 60), kRed);
    EXPECT_NE(c.image().pixel(32, 60), kRed);
    EXPECT_FALSE(columnsInRow(c.image(), 599, reddish).empty());
    EXPECT_EQ(c.image().pixel(104, 60), kRed);
}

// ---------------------------------------------------------------- summary

TEST(SummaryPlot, PlotYPutsTheLargestValueAtFifteenPercentOfTheHeight)
{
    EXPECT_EQ(PlotY(0.3L, 0.3L, 300, 0.85L), 45);
    EXPECT_EQ(PlotY(0.0L, 0.3L, 300, 0.85L), 300);
    EXPECT_EQ(PlotY(0.02L, 0.02L, 100, 0.9L), 10);
}

TEST(SummaryPlot, UniformMarginalsAndHalfPixelPeaks)
{
    // H = 1000: the curves' top row, nearest(1000 - 850) = 150, lies below the
    // three text lines.
    TFinalEstimates est;
    for (Real& v : est.Marg.MargMean) v = 1.0L / 31;
    for (Real& v : est.Marg.MargSigma) v = 1.0L / 51;
    for (Real& v : est.Marg.MargCrtrn) v = 1.0L / 21;
    est.MaxMean = 1.0L / 31;
    est.MaxSigma = 1.0L / 51;
    est.MaxCrtrn = 1.0L / 21;

    Canvas c(QSize(45, 1000));
    DrawSummaryPlot(c, est, QLocale::c());
    for (int x = 0; x < 45; ++x)
        ASSERT_EQ(c.image().pixel(x, 150), kRed) << "x = " << x;
    EXPECT_TRUE(columnsInRow(c.image(), 149, reddish).empty());

    // Mean peaks at odd n only: x = nearest(1.5 n), halves to even.
    for (int n = 0; n < kNMean; ++n)
        est.Marg.MargMean[n] = n % 2 ? 1.0L / 15 : 0.0L;
    est.MaxMean = 1.0L / 15;
    for (Real& v : est.Marg.MargSigma) v = 0;
    for (Real& v : est.Marg.MargCrtrn) v = 0;
    Canvas d(QSize(45, 1000));
    DrawSummaryPlot(d, est, QLocale::c());
    const std::set<int> expected{2, 4, 8, 10, 14, 16, 20, 22, 26, 28, 32, 34, 38, 40, 44};
    EXPECT_EQ(columnsInRow(d.image(), 150, bluish), expected);
}

TEST(SummaryPlot, TextLinesOfTheEstimates)
{
    TFinalEstimates est;
    est.EstMean = 201.125L;
    est.EstSigma = 4.5L;
    est.EstJND = 0.67449L * est.EstSigma;  // 3.035...
    est.EstCrtrn = 6.0L;

    struct Row {
        const char* name;
        QLocale locale;
        std::array<const char*, 3> lines;
    };
    const Row rows[] = {
        {"point", QLocale::c(),
         {"Mean (PSE) = 201.13pixels     Standard St.(St1) = 200pixels",
          "Sigma = 4.50pixels   JND(75%) = 3.04pixels", "Criterion = 6.00pixels"}},
        {"comma", QLocale(QLocale::German),
         {"Mean (PSE) = 201,13pixels     Standard St.(St1) = 200pixels",
          "Sigma = 4,50pixels   JND(75%) = 3,04pixels", "Criterion = 6,00pixels"}},
    };
    for (const Row& r : rows) {
        const auto lines = SummaryTextLines(est, r.locale);
        for (int n = 0; n < 3; ++n)
            EXPECT_EQ(lines[std::size_t(n)], QString::fromLatin1(r.lines[std::size_t(n)]))
                << r.name << " line " << n + 1;
    }
    // A procedure in visual angle says so, for the standard too.
    const auto angles = SummaryTextLines(est, QLocale::c(), 300, QStringLiteral("arcmin"));
    EXPECT_EQ(angles[0], QStringLiteral("Mean (PSE) = 201.13arcmin     Standard St.(St1) = 300arcmin"));
    EXPECT_EQ(angles[2], QStringLiteral("Criterion = 6.00arcmin"));
}

TEST(SummaryPlot, DrawsFrameAndTheThreeLinesInTheirColours)
{
    // Marginals with all mass in the last point: that point lies at x = W,
    // so the curves run only along the bottom edge and up at the far right.
    TFinalEstimates est;
    est.EstMean = 199.5L;
    est.EstSigma = 4.5L;
    est.EstJND = 0.67449L * 4.5L;
    est.EstCrtrn = 6.0L;
    est.Marg.MargMean[kNMean - 1] = est.MaxMean = 1;
    est.Marg.MargSigma[kNSigma - 1] = est.MaxSigma = 1;
    est.Marg.MargCrtrn[kNCrtrn - 1] = est.MaxCrtrn = 1;

    const QSize size(700, 300);
    Canvas c(size);
    c.textOut(0, 0, "I am calculating");  // must be covered by the clear
    DrawSummaryPlot(c, est, QLocale::c());

    // The expected picture: framed clear, then the three given lines.
    Canvas ref(size);
    ref.framedClear();
    ref.setFontSize(12);
    const int h = ref.textHeight();
    const std::pair<QColor, const char*> lines[] = {
        {QColor(0, 0, 255), "Mean (PSE) = 199.50pixels     Standard St.(St1) = 200pixels"},
        {QColor(0, 128, 0), "Sigma = 4.50pixels   JND(75%) = 3.04pixels"},
        {QColor(255, 0, 0), "Criterion = 6.00pixels"},
    };
    const int ys[] = {5, h + 5, 2 * h + 10};
    for (int n = 0; n < 3; ++n) {
        ref.setFontColor(lines[n].first);
        ref.textOut(5, ys[n], QString::fromLatin1(lines[n].second));
    }
    // Compare the left part, away from the curves' rise at the right edge.
    const QImage& img = c.image();
    for (int y = 0; y < size.height() - 1; ++y)
        for (int x = 0; x < 600; ++x)
            ASSERT_EQ(img.pixel(x, y), ref.image().pixel(x, y)) << x << "," << y;
    EXPECT_EQ(img.pixel(0, 0), kBlack);
    EXPECT_EQ(img.pixel(0, 299), kBlack);
    EXPECT_EQ(img.pixel(599, 299), kBlack);
    EXPECT_EQ(img.pixel(699, 150), kBlack);  // right frame column
    // The curves' last segments rise to x = W, so they reach the last column
    // near the top.
    EXPECT_FALSE(columnsInRow(img, 50, reddish).empty());
    bool redNearTopOfLastColumn = false;
    for (int y = 45; y < 60; ++y)
        redNearTopOfLastColumn = redNearTopOfLastColumn || img.pixel(699, y) == kRed;
    EXPECT_TRUE(redNearTopOfLastColumn);
}

// ---------------------------------------------------------------- labels

TEST(AxisEndLabels, SixLabelsBelowThePlot)
{
    // A yellow brush makes the opaque text boxes visible.
    Canvas c(QSize(800, 600));
    c.setBrushColor(Qt::yellow);
    const QRect plot(100, 200, 500, 300);  // L, T, W, H
    DrawAxisEndLabels(c, plot, QLocale::c());

    const QFont f = fontOfSize(10);
    const int h1 = QFontMetrics(f).height();
    const QFontMetrics fm(f);
    const int L = 100, T = 200, W = 500, H = 300;
    struct Label {
        bool (*colour)(QRgb);
        int y;
        const char* left;
        const char* number;  // right-hand number; "pixels" follows it
    };
    const Label rows[] = {
        {bluish, T + H + 3, "170.0", "230.0"},
        {greenish, T + H + h1 + 6, "0.5", "25.5"},
        {reddish, T + H + 2 * h1 + 9, "1.0", "21.0"},
    };
    std::vector<QRect> boxes;
    for (const Label& r : rows) {
        const QString number = QString::fromLatin1(r.number);
        const QRect leftBox = textBox(f, L, r.y, QString::fromLatin1(r.left));
        // The number ends exactly at the plot's right edge.
        const QRect rightBox =
            textBox(f, L + W - fm.horizontalAdvance(number), r.y, number + "pixels");
        for (const QRect& b : {leftBox, rightBox}) {
            boxes.push_back(b);
            int coloured = 0;
            for (int y = b.top(); y <= b.bottom(); ++y)
                for (int x = b.left(); x <= b.right(); ++x) {
                    const QRgb p = c.image().pixel(x, y);
                    ASSERT_NE(p, kWhite) << r.left << " box at " << x << "," << y;
                    coloured += r.colour(p) ? 1 : 0;
                }
            EXPECT_GT(coloured, 0) << r.left;
        }
    }
    // Nothing outside the six boxes.
    for (QPoint q : pixelsWhere(c.image(), [](QRgb p) { return p != kWhite; })) {
        bool inside = false;
        for (const QRect& b : boxes)
            inside = inside || b.contains(q);
        ASSERT_TRUE(inside) << q.x() << "," << q.y();
    }
}

TEST(FormatFixed, DecimalsSeparatorAndNoGrouping)
{
    struct Row {
        Real value;
        int decimals;
        QLocale locale;
        const char* text;
    };
    const Row rows[] = {
        {170.0L, 1, QLocale::c(), "170.0"},
        {25.5L, 1, QLocale::c(), "25.5"},
        {3.035205L, 2, QLocale::c(), "3.04"},
        {1234567.891L, 2, QLocale(QLocale::English, QLocale::UnitedStates), "1234567.89"},
        {0.5L, 1, QLocale(QLocale::German), "0,5"},
        {1234.5L, 2, QLocale(QLocale::German), "1234,50"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(FormatFixed(r.value, r.decimals, r.locale), QString::fromLatin1(r.text)) << r.text;
}

// A locale with digits of its own keeps its separator but gets ASCII digits.
TEST(FormatFixed, AsciiDigitsUnderArabicLocale)
{
    const QLocale ar(QLocale::Arabic, QLocale::Egypt);
    ASSERT_NE(ar.toString(5), QStringLiteral("5"));  // the locale's own digits
    const QString sep = ar.decimalPoint();
    EXPECT_EQ(FormatFixed(203.456L, 2, ar), QStringLiteral("203") + sep + QStringLiteral("46"));
    EXPECT_EQ(FormatFixed(1234.5L, 1, ar), QStringLiteral("1234") + sep + QStringLiteral("5"));
    EXPECT_EQ(FormatFixed(-0.25L, 2, ar), QStringLiteral("-0") + sep + QStringLiteral("25"));
    TFinalEstimates est;
    est.EstCrtrn = 6.0L;
    const auto lines = SummaryTextLines(est, ar);
    EXPECT_EQ(lines[2], QStringLiteral("Criterion = 6") + sep + QStringLiteral("00pixels"));
}

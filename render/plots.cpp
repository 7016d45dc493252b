#include "render/plots.h"

#include <algorithm>
#include <cmath>
#include <span>

namespace psi {

namespace {

const QColor kBlue(0, 0, 255);
const QColor kGreen(0, 128, 0);
const QColor kRed(255, 0, 0);

// Fractions of the height that the largest value of a curve reaches.
constexpr Real kPosteriorTop = 0.9L;
constexpr Real kSummaryTop = 0.85L;

// Nearest integer, halves to even (NearestEven).  Kept within a million
// pixels, so that the conversion is defined and a line to a wild point stays
// short work.
int nearestPixel(Real v)
{
    constexpr Real kLimit = 1.0e6L;
    if (v < -kLimit)
        return -1000000;
    if (v > kLimit)
        return 1000000;
    return NearestEven(v);
}

// One polyline over the values of a marginal: point n at (x(n, N), y(v[n])).
void drawCurve(Canvas& c, std::span<const Real> values, Real max, Real top)
{
    const int steps = static_cast<int>(values.size()) - 1;
    const int W = c.width();
    const int H = c.height();
    c.moveTo(PlotX(0, steps, W), PlotY(values[0], max, H, top));
    for (int n = 1; n <= steps; ++n)
        c.lineTo(PlotX(n, steps, W), PlotY(values[std::size_t(n)], max, H, top));
}

} // namespace

int PlotX(int n, int N, int W)
{
    const int product = n * W;
    return nearestPixel(static_cast<Real>(product) / static_cast<Real>(N));
}

int PlotY(Real v, Real max, int H, Real top)
{
    if (!(max > 0.0L))
        return H;
    const Real h = static_cast<Real>(H);
    // Operation order fixes the last bits: H*top, times v, over max, from H.
    const Real scaled = h * top;
    const Real height = scaled * v;
    const Real ratio = height / max;
    const Real y = h - ratio;
    if (std::isnan(y))  // a value that is not a number: no mass to show
        return H;
    return nearestPixel(y);
}

namespace {

// The three marginals (Mean blue, Sigma green, Criterion red), each curve
// with its text line in its colour; lines at y = margin, h + margin and
// 2h + 2 margin, h the height of the text.
void drawMarginals(Canvas& c, const TMarginals& m, Real top, int fontSize, int margin,
                   const std::array<QString, 3>& texts)
{
    struct Curve {
        std::span<const Real> values;
        Real max;
        QColor colour;
    };
    const Curve curves[3] = {{m.MargMean, m.MaxMean, kBlue},
                             {m.MargSigma, m.MaxSigma, kGreen},
                             {m.MargCrtrn, m.MaxCrtrn, kRed}};
    for (int n = 0; n < 3; ++n) {
        const Curve& curve = curves[n];
        c.setPenColor(curve.colour);
        drawCurve(c, curve.values, curve.max, top);
        c.setFontColor(curve.colour);
        c.setFontSize(fontSize);
        const int h = n == 0 ? 0 : c.textHeight();
        c.textOut(margin, n * h + std::max(n, 1) * margin, texts[std::size_t(n)]);
    }
}

} // namespace

TMarginals DrawPosteriorPlot(Canvas& image, const Real* posterior, const Design& design)
{
    const TMarginals m = ComputeMarginals(posterior, design);
    drawMarginals(image, m, kPosteriorTop, 10, 3,
                  {QStringLiteral("Mean"), QStringLiteral("Sigma"), QStringLiteral("Crtrn")});
    return m;
}

QString FormatFixed(Real value, int decimals, const QLocale& locale)
{
    // ASCII digits and sign, as in the results file, also where the locale
    // has digits of its own (Arabic-Indic under ar_EG); only the decimal
    // separator is the locale's.  Two or three decimals of values in pixels:
    // a double carries them exactly enough.
    QString text = QString::number(static_cast<double>(value), 'f', decimals);
    text.replace(QLatin1Char('.'), locale.decimalPoint());
    return text;
}

std::array<QString, 3> SummaryTextLines(const TFinalEstimates& est, const QLocale& locale, int standardPx,
                                        const QString& unit)
{
    const QString& px = unit;
    return {
        QStringLiteral("Mean (PSE) = ") + FormatFixed(est.EstMean, 2, locale) + px
            + QStringLiteral("     Standard St.(St1) = %1").arg(standardPx) + px,
        QStringLiteral("Sigma = ") + FormatFixed(est.EstSigma, 2, locale) + px
            + QStringLiteral("   JND(75%) = ") + FormatFixed(est.EstJND, 2, locale) + px,
        QStringLiteral("Criterion = ") + FormatFixed(est.EstCrtrn, 2, locale) + px,
    };
}

void DrawSummaryPlot(Canvas& image4, const TFinalEstimates& est, const QLocale& locale, int standardPx,
                     const QString& unit)
{
    const std::array<QString, 3> lines = SummaryTextLines(est, locale, standardPx, unit);
    image4.framedClear();

    // The summary's maxima are those of the joint posterior's marginals.
    TMarginals m = est.Marg;
    m.MaxMean = est.MaxMean;
    m.MaxSigma = est.MaxSigma;
    m.MaxCrtrn = est.MaxCrtrn;
    drawMarginals(image4, m, kSummaryTop, 12, 5, lines);
}

void DrawAxisEndLabels(Canvas& image1, QRect image4Rect, const QLocale& locale, const Design& design,
                       const QString& unit)
{
    const int L = image4Rect.left();
    const int T = image4Rect.top();
    const int W = image4Rect.width();
    const int H = image4Rect.height();
    const QString& px = unit;

    // One row of labels: the left value starts at x = L; the right value ends
    // exactly at x = L + W, with "pixels" beyond the plot's right edge.
    // h1 and the widths are measured with the row's font just set.
    auto row = [&](QColor colour, int rowIndex, Real leftValue, Real rightValue) {
        image1.setFontSize(10);
        image1.setFontColor(colour);
        const int h1 = image1.textHeight();
        const int y = T + H + rowIndex * h1 + 3 * (rowIndex + 1);
        image1.textOut(L, y, FormatFixed(leftValue, 1, locale));
        const QString a = FormatFixed(rightValue, 1, locale);
        image1.textOut(L + W - image1.textWidth(a), y, a + px);
    };
    row(kBlue, 0, design.mean.first, design.mean.last());
    row(kGreen, 1, design.sigma.first, design.sigma.last());
    row(kRed, 2, design.crtrn.first, design.crtrn.last());
}

} // namespace psi

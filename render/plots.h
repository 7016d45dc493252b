#pragma once
// Plots of the posterior marginals and of the final estimates.
//
// DrawPosteriorPlot reduces one engine's posterior to its three marginals
// (ComputeMarginals) and draws each as a polyline scaled to its own maximum,
// which sits a tenth of the height below the top edge, with a small legend.
// DrawSummaryPlot draws the marginals of the joint posterior of both series
// the same way (maximum at 0.85 of the height) with the final estimates as
// text, and DrawAxisEndLabels writes the parameter values at the ends of the
// axes below it on the stimulus image.  The functions only draw on the
// canvases they are given; clearing before a posterior plot and repainting
// are the window's job.
#include "render/canvas.h"
#include "engine/final.h"
#include "model/model.h"

#include <QLocale>
#include <QRect>
#include <QString>

#include <array>

namespace psi {

// Posterior marginal plot of one engine (no clear, no repaint).  Leaves the
// canvas with pen red, font colour red and font size 10.  Returns the
// marginals it computed.
TMarginals DrawPosteriorPlot(Canvas& image, const Real* posterior /* design.grid() values, [i][j][k] */,
                             const Design& design = DefaultDesign());

// Summary plot after the final estimates: framed clear of image4, the three
// curves of est.Marg at 0.85 of the height, and the three text lines at font
// size 12.  `standardPx`: the standard the text names.
void DrawSummaryPlot(Canvas& image4, const TFinalEstimates& est, const QLocale& locale, int standardPx = 200,
                     const QString& unit = QStringLiteral("pixels"));

// The six axis-end labels on image1 below image4's rectangle (left, top,
// width and height in client coordinates, which are image1's coordinates).
// The values are the ends of the grids of `design`.
void DrawAxisEndLabels(Canvas& image1, QRect image4Rect, const QLocale& locale,
                       const Design& design = DefaultDesign(), const QString& unit = QStringLiteral("pixels"));

// Fixed-point text with `decimals` decimals and the locale's decimal
// separator, in ASCII digits whatever the locale's own, without group
// separators.
QString FormatFixed(Real value, int decimals, const QLocale& locale);

// The three text lines of the summary plot (Mean and standard, Sigma and
// JND, Criterion).
std::array<QString, 3> SummaryTextLines(const TFinalEstimates& est, const QLocale& locale, int standardPx = 200,
                                        const QString& unit = QStringLiteral("pixels"));

// Pixel mappings of the plots, rounded to nearest with halves to even.
// x of point n of an axis with N steps on a plot W wide: n*W (an integer
// product) divided by N.
int PlotX(int n, int N, int W);
// y of value v on a curve whose largest value is `max`, on a plot H high
// where the largest value reaches `top` (0.9 or 0.85) of the height:
// H - ((H*top)*v)/max, in this order.  A curve without a positive maximum
// (no mass at all) lies on y = H, and so does a value that is not a number.
int PlotY(Real v, Real max, int H, Real top);

} // namespace psi

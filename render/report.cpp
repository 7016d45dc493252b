/*
 * Turns a list of analysed runs into one landscape A4 PDF held in memory: two pages for each run
 * and, when there are several, summary pages that set them side by side. One QPainter is handed
 * down through the page functions to the panels, so its pen, brush, font and clip carry over from
 * one helper to the next unless they are set anew or saved and restored. Each plot builds a Frame
 * that maps data values to page points and gives the same Frame to the axes and to the second
 * scale, which keeps curves, ticks and scales in step. Estimates and posteriors arrive finished in
 * ReportRun; what is worked out here is answer counts, model curves, units and layout.
 */
#include "render/report.h"

#include "render/canvas.h"
#include "formats/text.h"
#include "model/model.h"
#include "render/plots.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QFontMetricsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPainterPath>
#include <QPdfWriter>
#include <QPolygonF>
#include <QTextOption>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <tuple>
#include <utility>

namespace psi {

namespace {

// Text that comes from a file (labels, times, the procedure's name, paths),
// as messages show it: a character that would turn or hide the text after
// it is drawn as its name, not obeyed.
QString fromFile(const std::string& text)
{
    // The bytes are read as UTF-8 here, while pathFromFile reads them in the system's 8-bit
    // encoding. A path sent through this one could show wrong letters where the two encodings
    // differ.
    return QString::fromStdString(Printable(text));
}
QString pathFromFile(const std::string& path)
{
    return QString::fromLocal8Bit(Printable(path).c_str());
}

// Page geometry in points (the writer's resolution is 72 per inch).
constexpr double kMargin = 36;

// Entry 0 is series 1 and entry 1 is series 2. Texts on both pages of a run call them blue and
// orange, so a change of colour here needs a change of those words too.
const QColor kSeriesColor[2] = {QColor(31, 119, 180), QColor(230, 115, 0)};
// Answers -1 ("St.1 > St.2"), 0 ("="), +1 ("St.1 < St.2").
const QColor kAnswerColor[3] = {QColor(120, 60, 160), QColor(40, 150, 60), QColor(200, 40, 40)};
// Indexed, like the colours above, by the answer plus one: -1 is entry 0, 0 is entry 1 and +1 is
// entry 2. The answer counts and the band in drawProportions use the same order.
const char* const kAnswerName[3] = {"St.1 > St.2", "St.1 = St.2", "St.1 < St.2"};

QFont font(double points, bool bold = false)
{
    QFont f(uiFontFamily());
    f.setPointSizeF(points);
    f.setBold(bold);
    return f;
}

// A plot area with the data ranges it shows.
struct Frame {
    // Page points, with y growing downward, whereas the data's y grows upward.
    QRectF area;
    // x0 lies on the left edge, x1 on the right, y0 on the bottom and y1 on the top. The two
    // values of a pair must differ, because the mapping divides by their difference.
    double x0, x1, y0, y1;
    QPointF at(double x, double y) const
    {
        // A linear map: with x0 = 150, x1 = 250, a left edge at 76 and a width of 330, x = 200
        // lands at 76 + 0.5 * 330 = 241. Values outside the ranges land outside the area, which is
        // why the panels set a clip before they draw data.
        return {area.left() + (x - x0) / (x1 - x0) * area.width(),
                area.bottom() - (y - y0) / (y1 - y0) * area.height()};
    }
    // The other coordinate does not affect the result, so the frame's own edge stands in for it.
    double px(double x) const { return at(x, y0).x(); }
    double py(double y) const { return at(x0, y).y(); }
};

// Frame, ticks with their labels, axis titles and the panel title.
void drawAxes(QPainter& p, const Frame& f, double xStep, double yStep, const QString& xTitle,
              const QString& yTitle, const QString& title, const QLocale& locale, int yDecimals = 0,
              double titleLift = 0)
{
    p.setPen(QPen(Qt::black, 0.6));
    p.setBrush(Qt::NoBrush);
    p.drawRect(f.area);
    p.setFont(font(7));
    const QFontMetricsF fm(p.font());
    // Starts at the first multiple of xStep at or above x0: with x0 = 0.5 and a step of 5,
    // ceil(0.1) = 1, so the first tick is at 5. The 1e-9 on both ends keeps a tick that belongs on
    // the frame's edge but that rounding puts a hair beyond it. The step must be positive for the
    // loop to end.
    for (double x = std::ceil(f.x0 / xStep - 1e-9) * xStep; x <= f.x1 + 1e-9; x += xStep) {
        const double X = f.px(x);
        p.drawLine(QPointF(X, f.area.bottom()), QPointF(X, f.area.bottom() + 3));
        // Adding the step again and again gathers rounding error, so the label is made from the
        // nearest whole multiple of the step and not from x itself.
        const QString t = FormatFixed(Real(std::round(x / xStep) * xStep), xStep < 1 ? 1 : 0, locale);
        p.drawText(QPointF(X - fm.horizontalAdvance(t) / 2, f.area.bottom() + 4 + fm.ascent()), t);
    }
    // A yStep of 0 leaves the left side without ticks. The marginals and the summary's whisker
    // plots use this, since their heights carry no value to read off.
    if (yStep > 0) {
        for (double y = std::ceil(f.y0 / yStep - 1e-9) * yStep; y <= f.y1 + 1e-9; y += yStep) {
            const double Y = f.py(y);
            p.drawLine(QPointF(f.area.left() - 3, Y), QPointF(f.area.left(), Y));
            const QString t = FormatFixed(Real(y), yDecimals, locale);
            p.drawText(QPointF(f.area.left() - 5 - fm.horizontalAdvance(t), Y + fm.ascent() / 2 - 1), t);
        }
    }
    p.setFont(font(8));
    const QFontMetricsF fm8(p.font());
    p.drawText(QPointF(f.area.center().x() - fm8.horizontalAdvance(xTitle) / 2, f.area.bottom() + 26), xTitle);
    if (!yTitle.isEmpty()) {
        // After the turn by -90 degrees the text runs up the page from its origin, so the origin
        // goes half the text's width below the middle of the axis. The restore undoes the shift
        // and the turn for what is drawn next.
        p.save();
        p.translate(f.area.left() - 30, f.area.center().y() + fm8.horizontalAdvance(yTitle) / 2);
        p.rotate(-90);
        p.drawText(QPointF(0, 0), yTitle);
        p.restore();
    }
    p.setFont(font(9, true));
    // titleLift makes room for a scale along the top: a caller that draws one passes kTopScale,
    // otherwise the title would lie on that scale's labels.
    p.drawText(QPointF(f.area.left(), f.area.top() - 6 - titleLift), title);
}

// Declared ahead of its definition because drawArcminScale, just below, already needs it.
double tickStep(double range);

// Room above a plot for a scale in arcminutes along its top.
constexpr double kTopScale = 13;

// A second scale in arcminutes along the top of the frame (horizontal) or
// its right side, for pixel values that `toArcmin` maps (rising) to visual
// angle.  Ticks at round arcminutes, placed by inverting the map.
void drawArcminScale(QPainter& p, const Frame& f, bool top, const std::function<double(double)>& toArcmin,
                     const QLocale& locale)
{
    // The scale spans the frame's own range, taken from the axis it runs beside, so that its ticks
    // match the pixel axis opposite.
    const double v0 = top ? f.x0 : f.y0, v1 = top ? f.x1 : f.y1;
    const double a0 = toArcmin(v0), a1 = toArcmin(v1);
    // Written as a negation so that NaN is caught as well as a flat or falling map. Past this
    // point the range is positive, which tickStep needs for its logarithm.
    if (!(a1 > a0))
        return;
    const double step = tickStep(a1 - a0);
    // Enough digits to tell neighbouring ticks apart: a step of 5 shows none, 0.5 shows one, 0.05
    // shows two.
    const int decimals = step >= 1 ? 0 : step >= 0.1 ? 1 : 2;
    p.setPen(QPen(Qt::black, 0.6));
    p.setFont(font(6.5));
    const QFontMetricsF fm(p.font());
    for (double a = std::ceil(a0 / step - 1e-9) * step; a <= a1 + 1e-9; a += step) {
        double lo = v0, hi = v1;
        // Bisection for the pixel value whose angle is a, which works because the map rises: lo
        // stays on the side below a, hi on the other. Sixty halvings of an 80-pixel range leave
        // about 7e-17 of a pixel, less than a double can resolve at such values, so lo alone
        // serves as the answer.
        for (int n = 0; n < 60; ++n) {
            const double mid = (lo + hi) / 2;
            (toArcmin(mid) < a ? lo : hi) = mid;
        }
        const QString t = FormatFixed(Real(std::round(a / step) * step), decimals, locale);
        if (top) {
            const double X = f.px(lo);
            p.drawLine(QPointF(X, f.area.top()), QPointF(X, f.area.top() - 3));
            p.drawText(QPointF(X - fm.horizontalAdvance(t) / 2, f.area.top() - 4), t);
        } else {
            // The tick is placed with the pixel value found, through the frame's mapping, so the
            // arcminute ticks may be unevenly spaced when the map is not linear.
            const double Y = f.py(lo);
            p.drawLine(QPointF(f.area.right(), Y), QPointF(f.area.right() + 3, Y));
            p.drawText(QPointF(f.area.right() + 5, Y + fm.ascent() / 2 - 1), t);
        }
    }
    // The unit: before the top scale's left end (the space right of a plot
    // is the next one's), beside the right scale's labels (turned, as a left
    // axis's title is), so that two scales' units never meet.
    const QString unit = QStringLiteral("arcmin");
    if (top) {
        p.drawText(QPointF(f.area.left() - 3 - fm.horizontalAdvance(unit), f.area.top() - 4), unit);
    } else {
        p.save();
        p.translate(f.area.right() + 27, f.area.center().y() + fm.horizontalAdvance(unit) / 2);
        p.rotate(-90);
        p.drawText(QPointF(0, 0), unit);
        p.restore();
    }
}

// The maps of a run's display: a line's length and a difference of lengths.
std::function<double(double)> lineArcmin(const DisplayGeometry& g)
{
    // The geometry is captured by value, so the function stays valid after the run's reference is
    // gone. The result is dereferenced without a test, so a map is made only for a run whose
    // arcminScale() holds; the callers check that first.
    return [g](double px) { return *ArcminOfLine(g, px); };
}
// For Sigma and Criterion, which are spans between lengths and not the length of a drawn line.
// Giving one of them the other map would put its ticks at wrong values.
std::function<double(double)> diffArcmin(const DisplayGeometry& g)
{
    return [g](double px) { return *ArcminOfPixels(g, px); };
}

// A symbol for an answer: triangle down (-1), circle (0), triangle up (+1).
void drawSymbol(QPainter& p, QPointF c, int ir, double r)
{
    // The symbol takes the pen and brush the caller has set, which is how the callers choose
    // between filled and hollow ones.
    if (ir == 0) {
        p.drawEllipse(c, r, r);
        return;
    }
    // Page y grows downward. For +1, s is -1: the base lies 0.8 r below the centre and the tip r
    // above it, so the triangle points up; for -1 both signs turn round.
    const double s = ir > 0 ? -1 : 1;
    QPolygonF tri;
    tri << QPointF(c.x() - r, c.y() - s * r * 0.8) << QPointF(c.x() + r, c.y() - s * r * 0.8)
        << QPointF(c.x(), c.y() + s * r);
    p.drawPolygon(tri);
}

// A mark below a plot's axis at x: a small filled triangle pointing up.
void drawMark(QPainter& p, QPointF at, const QColor& color)
{
    QPolygonF tri;
    // The given point is the tip, and the base lies 5 points below it. The pen is left off and the
    // brush left in the mark's colour, so later drawing has to set its own.
    tri << at << at + QPointF(-3, 5) << at + QPointF(3, 5);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawPolygon(tri);
}

// The point given is the left end of the 16-point sample line; the text starts 4 points after it
// and sits 2.5 points lower, which centres small type on the line. The pen is left black and the
// font at 7 points.
void legendLine(QPainter& p, QPointF at, const QColor& color, Qt::PenStyle style, const QString& text)
{
    p.setPen(QPen(color, 1.2, style));
    p.drawLine(at, at + QPointF(16, 0));
    p.setPen(Qt::black);
    p.setFont(font(7));
    p.drawText(at + QPointF(20, 2.5), text);
}

// The lengths a run's panels show: its comparisons and the Mean grid, and
// one comparison step beyond them.
std::pair<double, double> lengthRange(const Design& d)
{
    // With comparisons 170..230 in steps of 5 and a Mean grid of 180..220 the range is 165..235.
    // The extra step keeps symbols at the outermost comparisons clear of the frame. Panels (a) and
    // (b) both use this range, so their lengths can be compared.
    const double step = double(d.x.step);
    return {std::min(double(d.mean.first), double(d.x.first)) - step,
            std::max(double(d.mean.last()), double(d.x.last())) + step};
}

// A parameter's name in the estimates table, marked when its estimate is at
// the grid's edge (more than 1 % of its marginal in an end cell).
QString edgeMarked(const char* name, const TSpread& s)
{
    // The star is explained in the notes under the table and repeated in the page header's line on
    // the grid's edge, so the sign must stay the same in all three places.
    return QString::fromLatin1(name) + (s.edge ? QStringLiteral(" *") : QString());
}

// An axis or panel title with the unit of the run's lengths.
QString unitText(const QString& what, const ReportRun& run)
{
    return what + (run.inArcmin ? QStringLiteral(" (arcmin)") : QStringLiteral(" (pixels)"));
}

// Ticks every 10 pixels for the default's range, else about five.
double lengthTick(double range)
{
    return range <= 80 ? 10 : tickStep(range);
}

// (a) Comparison length per record of each series.
void drawTrace(QPainter& p, const QRectF& area, const ReportRun& run, const QLocale& locale)
{
    const auto [lo, hi] = lengthRange(run.design);
    const int most = run.design.trialsPerSeries;
    // Half a place of room on each side, so that the first and last records do not sit on the
    // frame.
    const Frame f{area, 0.5, most + 0.5, lo, hi};
    // The record axis is ticked at each record below 10, at each fifth up to 50 and by tickStep
    // beyond: 100 records give a step of 20.
    drawAxes(p, f, most < 10 ? 1 : most <= 50 ? 5 : tickStep(most), lengthTick(hi - lo), QStringLiteral("record in its series"),
             unitText(QStringLiteral("comparison length"), run), QStringLiteral("a  Trial trace"), locale);
    // The clip cuts whatever leaves the ranges. It has to be lifted again before the scale at the
    // right and the legend below, as both lie outside the area.
    p.save();
    p.setClipRect(area);
    p.setPen(QPen(Qt::gray, 0.8, Qt::DashLine));
    p.drawLine(f.at(f.x0, run.standardPx), f.at(f.x1, run.standardPx));
    p.setPen(QPen(Qt::red, 0.8));
    p.drawLine(f.at(f.x0, double(run.est.EstMean)), f.at(f.x1, double(run.est.EstMean)));
    for (int s = 0; s < 2; ++s) {
        const auto& records = s == 0 ? run.series1 : run.series2;
        const double shift = s == 0 ? -0.15 : 0.15;  // the two series side by side
        QPolygonF path;
        // ixrec is an index on the comparison grid and becomes a length through value(). The
        // points are kept in record order, so path[n] below places the symbol of the same record
        // on the line.
        for (std::size_t n = 0; n < records.size(); ++n)
            path << f.at(double(n) + 1 + shift, double(run.design.x.value(records[n].ixrec)));
        p.setPen(QPen(kSeriesColor[s], 0.7));
        p.setBrush(Qt::NoBrush);
        p.drawPolyline(path);
        for (int n = 0; n < int(records.size()); ++n) {
            const int ir = records[std::size_t(n)].irrec;
            // "Equal" answers are hollow and the others filled. The outline keeps the series' pen
            // set for the line, and the white filling hides the line behind the symbol.
            p.setBrush(ir == 0 ? QBrush(Qt::white) : QBrush(kSeriesColor[s]));
            drawSymbol(p, path[n], ir, 2.6);
        }
    }
    p.restore();
    if (run.arcminScale())
        drawArcminScale(p, f, false, lineArcmin(run.geometry), locale);
    // Legend below the axis title.
    const double y = area.bottom() + 40;
    // Entries stand 70 points apart and 20 of those go to the sample and its gap, so a label of
    // more than about 50 points would run into the next one.
    legendLine(p, QPointF(area.left(), y), kSeriesColor[0], Qt::SolidLine, QStringLiteral("series 1"));
    legendLine(p, QPointF(area.left() + 70, y), kSeriesColor[1], Qt::SolidLine, QStringLiteral("series 2"));
    legendLine(p, QPointF(area.left() + 140, y), Qt::gray, Qt::DashLine, QStringLiteral("standard"));
    legendLine(p, QPointF(area.left() + 210, y), Qt::red, Qt::SolidLine, QStringLiteral("PSE estimate"));
    p.setFont(font(7));
    p.setPen(Qt::black);
    double x = area.left();
    for (int ir = -1; ir <= 1; ++ir) {
        // Black and white here, because the shape stands for the answer in both series while
        // colour stands for the series.
        p.setBrush(ir == 0 ? QBrush(Qt::white) : QBrush(Qt::black));
        drawSymbol(p, QPointF(x + 4, y + 12), ir, 2.6);
        p.drawText(QPointF(x + 10, y + 14.5), QString::fromLatin1(kAnswerName[ir + 1]));
        x += 70;
    }
}

// A symbol's radius for n trials: its area grows with n.
double symbolRadius(int n)
{
    // One trial gives a radius of 1.2, four give 2.4 and twenty-five give 6. The plot and its key
    // both go through here, so the key stays true if the factor changes.
    return 1.2 * std::sqrt(double(n));
}

// (b) Observed proportions with the model's curves and their band.
void drawProportions(QPainter& p, const QRectF& area, const ReportRun& run, const QLocale& locale)
{
    const Design& d = run.design;
    const auto [lo, hi] = lengthRange(d);
    const Frame f{area, lo, hi, 0, 1};
    const bool arcmin = run.arcminScale();
    drawAxes(p, f, lengthTick(hi - lo), 0.2, unitText(QStringLiteral("comparison length"), run),
             QStringLiteral("proportion of answers"),
             QStringLiteral("b  Answers and the model at the estimates (band: 95 % of the posterior)"), locale, 1,
             arcmin ? kTopScale : 0);
    if (arcmin)
        drawArcminScale(p, f, true, lineArcmin(run.geometry), locale);
    // One row for each comparison, one column for each answer, shifted by one so that -1 goes to
    // column 0. Both series are pooled. The records must hold ixrec within 0..n-1 and irrec within
    // -1..1, since both are used directly as indices.
    std::vector<std::array<int, 3>> counts(std::size_t(d.x.n), std::array<int, 3>{});
    for (const auto* records : {&run.series1, &run.series2})
        for (const TTrialRec& t : *records)
            ++counts[std::size_t(t.ixrec)][std::size_t(t.irrec + 1)];
    const AnswerBand& band = run.band;
    // The drawing inside this clip is layered: bands first, then curves, then symbols, so that the
    // observed data stay on top.
    p.save();
    p.setClipRect(area);
    for (int r = 0; r < 3; ++r) {
        // The outline runs along the lower bounds from left to right and back along the upper
        // ones, which closes the polygon without crossing itself. The band exists at the
        // comparisons only, so it ends at the outer ones and is straight between them.
        QPolygonF poly;
        for (int ix = 0; ix < d.x.n; ++ix)
            poly << f.at(double(d.x.value(ix)), band.lo[std::size_t(r)][std::size_t(ix)]);
        for (int ix = d.x.n - 1; ix >= 0; --ix)
            poly << f.at(double(d.x.value(ix)), band.hi[std::size_t(r)][std::size_t(ix)]);
        QColor fill = kAnswerColor[r];
        // Three bands can overlap; seen through, each remains visible.
        fill.setAlpha(60);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawPolygon(poly);
    }
    for (int r = 0; r < 3; ++r) {
        QPolygonF curve;
        // The curves cover the whole frame in steps of a quarter, not only the comparisons: a
        // range of 165..235 gives 281 points. The 1e-9 keeps the point at the right edge.
        for (double x = f.x0; x <= f.x1 + 1e-9; x += 0.25) {
            const AnswerProbs a = ModelProbs(Real(x), run.est.EstMean, run.est.EstSigma, run.est.EstCrtrn);
            // Here the model's three probabilities are matched to the answer order: less for entry
            // 0 (-1), equal for entry 1, more for entry 2. Swapping them would draw a curve in
            // another answer's colour.
            const Real v = r == 0 ? a.less : r == 1 ? a.equal : a.more;
            curve << f.at(x, double(v));
        }
        p.setPen(QPen(kAnswerColor[r], 1.2));
        p.setBrush(Qt::NoBrush);
        p.drawPolyline(curve);
    }
    for (int ix = 0; ix < d.x.n; ++ix) {
        const std::array<int, 3>& c = counts[std::size_t(ix)];
        const int n = c[0] + c[1] + c[2];
        // A comparison that was not presented has no proportion; going on would divide by zero.
        if (n == 0)
            continue;
        // All three answers are drawn, those with a count of 0 too, at height 0. With 3 of 12
        // answers in a column the symbol stands at 0.25 with a radius of 1.2 * sqrt(12), about
        // 4.2; the heights at one comparison add up to 1. r - 1 turns the column back into an
        // answer.
        for (int r = 0; r < 3; ++r) {
            p.setPen(QPen(kAnswerColor[r].darker(130), 0.6));
            QColor fill = kAnswerColor[r];
            fill.setAlpha(150);
            p.setBrush(fill);
            drawSymbol(p, f.at(double(d.x.value(ix)), double(c[std::size_t(r)]) / n), r - 1, symbolRadius(n));
        }
    }
    // Everything that follows lies below the plot and would be cut away by the clip.
    p.restore();
    // The key of the symbols' areas, at the right below the plot.
    p.setFont(font(7));
    // kx is the left edge of the next symbol, so the centre is one radius further on. Each entry
    // moves it by the symbol's diameter and 22 points for the number and a gap.
    double kx = area.left() + 30;
    const double ky = area.bottom() + 66;
    p.setPen(Qt::black);
    p.drawText(QPointF(kx - 34, ky + 3), QStringLiteral("trials:"));
    for (const int n : {1, 5, 10}) {
        p.setPen(QPen(Qt::black, 0.6));
        p.setBrush(QColor(180, 180, 180));
        drawSymbol(p, QPointF(kx + symbolRadius(n), ky), 0, symbolRadius(n));
        p.setPen(Qt::black);
        p.drawText(QPointF(kx + 2 * symbolRadius(n) + 3, ky + 3), QString::number(n));
        kx += 2 * symbolRadius(n) + 22;
    }
    const double y = area.bottom() + 40;
    for (int r = 0; r < 3; ++r)
        legendLine(p, QPointF(area.left() + 95 * r, y), kAnswerColor[r], Qt::SolidLine,
                   QString::fromLatin1(kAnswerName[r]));
    p.setFont(font(7));
    p.setPen(Qt::black);
    p.drawText(QPointF(area.left(), y + 14),
               QStringLiteral("symbols: observed proportion, area showing the number of trials (both series)"));

}

// A tick step of 1, 2 or 5 times a power of ten giving about five ticks.
double tickStep(double range)
{
    // For a range of 70, raw is 14 and ten is 10; 1 * 10 is too small, so the step is 2 * 10 = 20.
    // The step is at least a fifth of the range, so at most five steps fit. The range must be
    // above zero, as its logarithm is taken.
    const double raw = range / 5, ten = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double m : {1.0, 2.0, 5.0})
        if (m * ten >= raw)
            return m * ten;
    // Reached when raw lies between 5 and 10 times the power of ten: a range of 0.3 gives raw 0.06
    // and ten 0.01, and so a step of 0.1.
    return 10 * ten;
}

// (c) One marginal as a density over its cells, the interval shaded.  The
// axis shows the cells that hold mass (above 1e-4 of the largest) and two
// more on each side, so a narrow posterior is not a needle.
void drawMarginal(QPainter& p, const QRectF& area, const Real* marg, TGridAxis axis, const TSpread& s,
                  const std::array<Real, 2>& seriesMeans, const std::function<double(double)>& toArcmin,
                  const QString& title, const QLocale& locale)
{
    // A cell's mass divided by its width is a density, so heights do not depend on how fine the
    // grid is.
    double top = 0;
    for (int c = 0; c < axis.n; ++c)
        top = std::max(top, double(marg[c] / axis.step));
    // The two start at opposite ends so that the first cell that passes sets both. When all masses
    // are zero the limit is zero too, each cell passes and the whole grid is shown.
    int first = axis.n - 1, last = 0;
    for (int c = 0; c < axis.n; ++c)
        if (double(marg[c] / axis.step) >= 1e-4 * top) {
            first = std::min(first, c);
            last = std::max(last, c);
        }
    // Should no cell pass, first is still the last index and last is 0; taking the smaller one
    // keeps the range in order. The limits stop the two extra cells from leaving the grid.
    first = std::max(0, std::min(first, last) - 2);
    last = std::min(axis.n - 1, last + 2);
    // Each cell reaches half a step to both sides of its grid value, so the frame ends at cell
    // edges: with values from 150 in steps of 1, cells 3 to 7 give 152.5..157.5.
    const double x0 = double(axis.first + axis.step * first - axis.step / 2);
    const double x1 = double(axis.first + axis.step * last + axis.step / 2);
    // A tenth of headroom above the peak. With no mass at all the height is 1, because a frame of
    // zero height would divide by zero.
    const Frame f{area, x0, x1, 0, top > 0 ? top * 1.1 : 1};
    const double xStep = tickStep(x1 - x0);
    // An empty std::function tests as false, which is how a caller asks for no arcminute scale and
    // no lifted title.
    drawAxes(p, f, xStep, 0, QString(), QString(), title, locale, 0, toArcmin ? kTopScale : 0);
    if (toArcmin)
        drawArcminScale(p, f, true, toArcmin, locale);
    // The step curve of the density, and the part of it inside the interval.
    QPolygonF curve, shaded;
    // Both outlines begin and end on the baseline, the curve at the frame's edges and the shaded
    // part at the interval's ends, so the filled area is bounded below by the axis.
    curve << f.at(x0, 0);
    shaded << f.at(double(s.lo), 0);
    // All cells are walked, also those beyond the range shown; the clip set further down removes
    // them.
    for (int c = 0; c < axis.n; ++c) {
        const double left = double(axis.first + axis.step * c - axis.step / 2);
        const double right = left + double(axis.step);
        const double d = double(marg[c] / axis.step);
        curve << f.at(left, d) << f.at(right, d);
        // The part of this cell inside the interval: a cell of 152.5..153.5 and an interval from
        // 152.9 give 152.9..153.5. The shading can thus start within a cell, and cells outside the
        // interval add nothing.
        const double a = std::max(left, double(s.lo)), b = std::min(right, double(s.hi));
        if (a < b)
            shaded << f.at(a, d) << f.at(b, d);
    }
    curve << f.at(x1, 0);
    shaded << f.at(double(s.hi), 0);
    p.save();
    // Order matters from here: the shading goes first, then the curve and the line of the mean,
    // which would otherwise be tinted by it.
    p.setClipRect(area);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(120, 170, 230, 150));
    p.drawPolygon(shaded);
    p.setPen(QPen(QColor(20, 60, 140), 0.9));
    p.setBrush(Qt::NoBrush);
    p.drawPolyline(curve);
    p.setPen(QPen(Qt::red, 1.0));
    p.drawLine(f.at(double(s.mean), 0), f.at(double(s.mean), f.y1));
    p.restore();
    // Each series' estimate, under the axis inside the frame.
    for (int k = 0; k < 2; ++k) {
        // An estimate outside the range shown is left out and not moved to the edge, where it
        // could be taken for a value. The mark's tip is 5 points above the axis, so its base rests
        // on it.
        const double x = double(seriesMeans[std::size_t(k)]);
        if (x >= x0 && x <= x1)
            drawMark(p, QPointF(f.px(x), f.area.bottom() - 5), kSeriesColor[k]);
    }
}

QString fixed3(Real v, const QLocale& locale) { return FormatFixed(v, 3, locale); }

QString levelPercent(const TIntervals& r, const QLocale& locale)
{
    // Six significant digits hide the rounding of the product: 0.95 gives 95 and 0.682 gives 68.2.
    // QString::number writes a point whatever the locale, so the locale's own sign is put in
    // afterwards.
    QString t = QString::number(double(r.level) * 100, 'g', 6);
    t.replace(QLatin1Char('.'), locale.decimalPoint());
    return t + QStringLiteral(" %");
}

// The four parameters of a spread, with their names.
std::array<const TSpread*, 4> parametersOf(const TIntervals& r)
{
    // The order has to agree with kParameterName and with drawTable, which takes entry 0 to be the
    // PSE. The pointers lead into r, so r must outlive the array.
    return {&r.Mean, &r.Sigma, &r.JND, &r.Crtrn};
}
const char* const kParameterName[4] = {"Mean (PSE)", "Sigma", "JND (75 %)", "Criterion"};

// "deviance 12.345, posterior-predictive p = 0.412 (1000 draws)"
QString fitText(const FitCheck& fit, const QLocale& locale)
{
    // The first call fills %1 and %2 together; the second then fills the marker that is left.
    return QStringLiteral("deviance %1 at the estimates, posterior-predictive p = %2 (%3 draws)")
        .arg(fixed3(fit.deviance, locale), fixed3(Real(fit.p), locale))
        .arg(fit.draws);
}

// (d) The table of estimates: combined with SD and interval, and each
// series alone.
void drawTable(QPainter& p, const QRectF& area, const ReportRun& run, const QLocale& locale)
{
    const TIntervals& r = run.spread;
    p.setPen(Qt::black);
    p.setFont(font(9, true));
    p.drawText(QPointF(area.left(), area.top() - 6), unitText(QStringLiteral("d  Estimates"), run));
    const QString level = levelPercent(r, locale);
    const QStringList head = {QStringLiteral("parameter"), QStringLiteral("estimate"), QStringLiteral("SD"),
                              level + QStringLiteral(" from"), QStringLiteral("to"), QStringLiteral("series 1"),
                              QStringLiteral("series 2")};
    // Offsets in points from the table's left edge, shared by the heading, the pixel rows and the
    // arcminute rows, so that the columns line up.
    const double cols[7] = {0, 62, 110, 150, 204, 248, 292};
    // Needs seven cells in each list. The last two are the series' own estimates and take the
    // series' colours, darkened so that small type stays readable; the pen goes back to black
    // after each cell.
    auto rowOf = [&](double y, const QStringList& cells) {
        for (int c = 0; c < 7; ++c) {
            if (c >= 5)
                p.setPen(kSeriesColor[c - 5].darker(120));
            p.drawText(QPointF(area.left() + cols[c], y), cells[c]);
            p.setPen(Qt::black);
        }
    };
    double y = area.top() + 10;
    p.setFont(font(7.5, true));
    rowOf(y, head);
    p.setFont(font(7.5));
    const auto combined = parametersOf(r);
    // These pointers lead into run.series, so entry k means the same parameter in all three
    // arrays.
    const auto first = parametersOf(run.series[0]), second = parametersOf(run.series[1]);
    for (std::size_t k = 0; k < 4; ++k) {
        y += 12;
        const TSpread& s = *combined[k];
        rowOf(y, {edgeMarked(kParameterName[k], s), fixed3(s.mean, locale), fixed3(s.sd, locale),
                  fixed3(s.lo, locale), fixed3(s.hi, locale), fixed3(first[k]->mean, locale),
                  fixed3(second[k]->mean, locale)});
    }
    y += 16;
    if (run.arcminScale()) {
        p.setFont(font(7.5, true));
        p.drawText(QPointF(area.left(), y), QStringLiteral("in arcminutes"));
        p.setFont(font(7.5));
        for (std::size_t k = 0; k < 4; ++k) {
            y += 12;
            // The PSE is a line's length, the others differences of lengths.
            const bool length = k == 0;
            // The line flag is separate from the row because an SD is a difference even in the
            // PSE's row: there the mean and the interval's ends go through ArcminOfLine but the SD
            // through ArcminOfPixels. The results are dereferenced directly, which the
            // arcminScale() test above makes possible.
            auto arcmin = [&](Real px, bool line) {
                const double v = static_cast<double>(px);
                return fixed3(Real(*(line ? ArcminOfLine(run.geometry, v) : ArcminOfPixels(run.geometry, v))), locale);
            };
            const TSpread& s = *combined[k];
            rowOf(y, {edgeMarked(kParameterName[k], s), arcmin(s.mean, length), arcmin(s.sd, false),
                      arcmin(s.lo, length), arcmin(s.hi, length), arcmin(first[k]->mean, length),
                      arcmin(second[k]->mean, length)});
        }
    } else {
        p.setFont(font(7));
        p.drawText(QPointF(area.left(), y),
                   QStringLiteral("Arcminutes: this file does not record the display geometry."));
    }
    y += 14;
    p.setFont(font(6.5));
    const QStringList notes = {
        QStringLiteral("Estimate: posterior mean over both series; SD: posterior standard deviation;"),
        QStringLiteral("series: the posterior mean of that series' answers alone. JND = 0.67449 x Sigma."),
        QStringLiteral("Interval: equal-tailed, of each marginal read as constant on the cells of the"),
        QStringLiteral("grid step around each grid value; a posterior within one cell gives an interval"),
        QStringLiteral("about one cell wide and an SD below it: the SD is over the grid values alone."),
        QStringLiteral("The end cells stop at the grid's ends. *: at the grid's edge, more than 1 % of the"),
        QStringLiteral("marginal in an end cell: the true value may lie beyond the grid."),
    };
    for (const QString& n : notes) {
        p.drawText(QPointF(area.left(), y), n);
        y += 8.5;
    }
}

// The title, then the small lines (each cut from the left to the page's
// width), then a rule; returns the rule's height.
double drawHeader(QPainter& p, double width, const QString& title, const QStringList& lines)
{
    p.setPen(Qt::black);
    // The whole title on the page: a long one in a smaller type.
    int size = 13;
    // The type shrinks from 13 points one at a time until the title fits, but not below 7. A title
    // still too wide at 7 is shortened in the middle when drawn, which keeps its beginning and
    // end.
    while (size > 7 && QFontMetricsF(font(size, true)).horizontalAdvance(title) > width - 2 * kMargin)
        --size;
    p.setFont(font(size, true));
    p.drawText(QPointF(kMargin, kMargin + 4),
               QFontMetricsF(p.font()).elidedText(title, Qt::ElideMiddle, width - 2 * kMargin));
    p.setFont(font(8));
    const QFontMetricsF small(p.font());
    // With three lines the baselines are at 54, 65 and 76 and the rule at 82; with one line the
    // rule is at 60.
    double y = kMargin + 18;
    for (const QString& line : lines) {
        p.drawText(QPointF(kMargin, y), small.elidedText(line, Qt::ElideLeft, width - 2 * kMargin));
        y += 11;
    }
    p.setPen(QPen(Qt::gray, 0.5));
    p.drawLine(QPointF(kMargin, y - 5), QPointF(width - kMargin, y - 5));
    // The summary places its table from this height. The pages of a single run use fixed positions
    // instead, so a longer header there means moving the panels down as well.
    return y - 5;
}

// "1920 x 1080 px, 531 mm wide, viewed from 57 cm, 60 Hz"
QString displayText(const DisplayGeometry& g, const QLocale& locale)
{
    auto number = [&](double v) { return locale.toString(v, 'g', 6); };
    // A value of zero counts as not recorded and is left out, so the text may be empty. A height
    // is shown only together with a width.
    QStringList parts;
    if (g.widthPx > 0 && g.heightPx > 0)
        parts << QStringLiteral("%1 x %2 px").arg(g.widthPx).arg(g.heightPx);
    else if (g.widthPx > 0)
        parts << QStringLiteral("%1 px wide").arg(g.widthPx);
    if (g.widthMm > 0)
        parts << number(g.widthMm) + QStringLiteral(" mm wide");
    if (g.viewingDistanceCm > 0)
        parts << QStringLiteral("viewed from ") + number(g.viewingDistanceCm) + QStringLiteral(" cm");
    if (g.refreshHz > 0)
        parts << number(g.refreshHz) + QStringLiteral(" Hz");
    return parts.join(QStringLiteral(", "));
}

// The header of both pages of a run: the file, what is recorded about the
// run, and its display.
double drawRunHeader(QPainter& p, double width, const ReportRun& run, const QString& what, const QLocale& locale)
{
    // Gathers only what is recorded, so that no empty labels appear. The run label is the
    // exception: its absence is stated.
    QStringList known;
    if (!run.participant.empty())
        known << QStringLiteral("participant ") + fromFile(run.participant);
    if (!run.session.empty())
        known << QStringLiteral("session ") + fromFile(run.session);
    known << (run.runLabel.empty() ? QStringLiteral("no BIDS run label")
                                   : QStringLiteral("BIDS run ") + fromFile(run.runLabel));
    if (!run.started.empty())
        known << QStringLiteral("started ") + fromFile(run.started);
    // Both texts go in with a single arg call. In a chain of two, a "%2" inside a procedure's name
    // read from the file would be taken for the second marker. Twelve digits of the hash are
    // shown; a shorter or empty one is taken as it is.
    if (!run.procedure.empty())
        known << QStringLiteral("procedure %1 (SHA-256 %2…)")
                     .arg(fromFile(run.procedure), fromFile(run.procedureSha256.substr(0, 12)));
    if (!run.unfinished.empty())
        known << QString::fromStdString(run.unfinished);
    QStringList atEdge;
    // JND is not in this list because it is a fixed multiple of Sigma and reaches the edge with
    // it.
    for (const auto& [name, s] : {std::pair{"Mean", &run.spread.Mean}, std::pair{"Sigma", &run.spread.Sigma},
                                  std::pair{"Criterion", &run.spread.Crtrn}})
        if (s->edge)
            atEdge << QString::fromLatin1(name);
    if (!atEdge.isEmpty())
        known << QStringLiteral("at the grid's edge (*): ") + atEdge.join(QStringLiteral(", "));
    // Three cases: a fully known geometry is shown as it is, a known width is shown with the
    // reason why no arcminutes can be given, and with neither the whole line is replaced.
    QString display = QStringLiteral("display: ");
    if (run.geometry.known())
        display += displayText(run.geometry, locale);
    else if (run.geometry.widthPx > 0)
        display += displayText(run.geometry, locale) + QStringLiteral("; display geometry not recorded (")
                   + QString::fromStdString(run.noArcmin) + QStringLiteral(")");
    else
        display = QStringLiteral("display geometry not recorded");
    // The model on this shorter line: the one above is full already.
    if (!run.model.empty())
        display += QStringLiteral("    model: ") + QString::fromStdString(run.model);
    // The file's own name in the title; its folder, whose path may be of
    // any length, on the line below, cut from the left where it must be.
    const QFileInfo file(pathFromFile(run.file));
    return drawHeader(p, width, QStringLiteral("psi3 run report: ") + file.fileName() + what,
                      {QStringLiteral("in ") + QDir::toNativeSeparators(file.path()), known.join(QStringLiteral("    ")),
                       display});
}

void drawRunPage(QPainter& p, double width, const ReportRun& run, const QLocale& locale)
{
    drawRunHeader(p, width, run, QString(), locale);
    // The first row of panels covers 114..284 points down the page, below the header's rule at 82.
    const double top = kMargin + 78, panelH = 170;
    drawTrace(p, QRectF(kMargin + 40, top, 330, panelH), run, locale);
    drawProportions(p, QRectF(kMargin + 440, top, 320, panelH), run, locale);
    // The gap of 102 points holds what hangs below panel (b), whose key is 66 points under its
    // plot, and the titles of the row beneath, raised over their arcminute scale.
    const double y2 = top + panelH + 102, h2 = 115;
    const TIntervals& r = run.spread;
    const QString lv = levelPercent(r, locale);
    const bool arcmin = run.arcminScale();
    // Stays empty on purpose: drawMarginal draws no second scale for it. A named object gives both
    // branches of the conditional the same type.
    const std::function<double(double)> none;
    // The array and the axis travel as a pair, as the axis's n tells how many cells are read
    // through the pointer. Mean takes the map for a line's length, Sigma and Criterion below the
    // one for differences.
    drawMarginal(p, QRectF(kMargin + 32, y2, 118, h2), run.est.Marg.MargMean.data(), run.est.Marg.MeanAxis, r.Mean,
                 {run.series[0].Mean.mean, run.series[1].Mean.mean}, arcmin ? lineArcmin(run.geometry) : none,
                 QStringLiteral("c  Mean (PSE), ") + lv, locale);
    drawMarginal(p, QRectF(kMargin + 175, y2, 118, h2), run.est.Marg.MargSigma.data(), run.est.Marg.SigmaAxis, r.Sigma,
                 {run.series[0].Sigma.mean, run.series[1].Sigma.mean}, arcmin ? diffArcmin(run.geometry) : none,
                 QStringLiteral("Sigma, ") + lv, locale);
    drawMarginal(p, QRectF(kMargin + 318, y2, 118, h2), run.est.Marg.MargCrtrn.data(), run.est.Marg.CrtrnAxis, r.Crtrn,
                 {run.series[0].Crtrn.mean, run.series[1].Crtrn.mean}, arcmin ? diffArcmin(run.geometry) : none,
                 QStringLiteral("Criterion, ") + lv, locale);
    p.setFont(font(7));
    p.setPen(Qt::black);
    p.drawText(QPointF(kMargin + 32, y2 + h2 + 24),
               unitText(QStringLiteral("Marginal posteriors"), run) + QStringLiteral(" as densities; shaded: the credible interval; red: the estimate;"));
    p.drawText(QPointF(kMargin + 32, y2 + h2 + 33),
               QStringLiteral("triangles: the estimate of series 1 (blue) and series 2 (orange) alone."));
    // The goodness of fit, flagged when the model does not describe the answers.
    const bool poor = run.fit.p < 0.05;
    const QPointF at(kMargin + 32, y2 + h2 + 50);
    // The font is chosen before the line is measured, since bold type is wider and the box is
    // sized from that measurement.
    p.setFont(font(8, poor));
    const QString line = QStringLiteral("Fit: ") + fitText(run.fit, locale)
                         + (poor ? QStringLiteral("  —  POOR FIT (p < 0.05)") : QString());
    if (poor) {
        // The filled box has to be drawn before the text, or it would cover it. It leaves 3 points
        // free at each end of the line.
        const QRectF box(at.x() - 3, at.y() - 9, QFontMetricsF(p.font()).horizontalAdvance(line) + 6, 12);
        p.setPen(QPen(Qt::red, 1.0));
        p.setBrush(QColor(255, 225, 225));
        p.drawRect(box);
        p.setPen(Qt::red);
    }
    p.drawText(at, line);
    // The table's right edge is at 36 + 462 + 308 = 806 points, the right margin of an A4 page 842
    // points wide.
    drawTable(p, QRectF(kMargin + 462, y2 - 10, 308, h2), run, locale);
}

// (e) One parameter after each trial of each series: the estimate as a line,
// its interval as a band, the combined estimate as a dashed line.
void drawRunning(QPainter& p, const QRectF& area, const ReportRun& run, const TSpread TIntervals::*which,
                 TGridAxis axis, const std::function<double(double)>& toArcmin, const QString& title,
                 const QLocale& locale)
{
    // The member pointer picks one parameter out of each TIntervals, so the line, the band and the
    // combined estimate are bound to come from the same field.
    const int most = run.design.trialsPerSeries;
    // The axis covers the whole grid and not just the mass, so the narrowing of the interval from
    // the first trial on can be seen against the range the parameter could take.
    const double y0 = double(axis.first), y1 = double(axis.last());
    const Frame f{area, 0.5, most + 0.5, y0, y1};
    drawAxes(p, f, most < 10 ? 1 : most <= 50 ? 5 : tickStep(most), tickStep(y1 - y0),
             QStringLiteral("trial in its series"), QString::fromLatin1(run.inArcmin ? "arcmin" : "pixels"), title, locale,
             tickStep(y1 - y0) < 1 ? 1 : 0);
    p.save();
    p.setClipRect(area);
    for (int k = 0; k < 2; ++k) {
        const std::vector<TIntervals>& steps = run.running[std::size_t(k)];
        QPolygonF band, line;
        // Entry n is the state after trial n + 1, hence the shift. The band is outlined along the
        // lower ends and then back along the upper ones.
        for (std::size_t n = 0; n < steps.size(); ++n)
            band << f.at(double(n) + 1, double((steps[n].*which).lo));
        // The test comes before the decrement, so the unsigned index reaches 0 without wrapping
        // round, and an empty list makes no pass at all.
        for (std::size_t n = steps.size(); n-- > 0;)
            band << f.at(double(n) + 1, double((steps[n].*which).hi));
        for (std::size_t n = 0; n < steps.size(); ++n)
            line << f.at(double(n) + 1, double((steps[n].*which).mean));
        QColor fill = kSeriesColor[k];
        fill.setAlpha(50);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawPolygon(band);
        p.setPen(QPen(kSeriesColor[k], 1.1));
        p.setBrush(Qt::NoBrush);
        p.drawPolyline(line);
    }
    // Drawn after both series so that neither band covers it. It is the value from all answers,
    // which the lines of the single series need not reach.
    p.setPen(QPen(Qt::red, 0.8, Qt::DashLine));
    const double combined = double((run.spread.*which).mean);
    p.drawLine(f.at(f.x0, combined), f.at(f.x1, combined));
    p.restore();
    if (toArcmin)
        drawArcminScale(p, f, false, toArcmin, locale);
}

// A colour for a share 0..1 of the heat map's largest cell: white through
// blue to a dark violet, so that the empty cells stay white.
QColor heatColor(double v)
{
    struct Stop {
        double at;
        int r, g, b;
    };
    // Positions must rise strictly from 0 to 1: the search below relies on the order, and the
    // interpolation divides by the distance between neighbours.
    static const Stop stops[] = {{0, 255, 255, 255}, {0.15, 198, 219, 239}, {0.4, 107, 174, 214},
                                 {0.7, 33, 113, 181}, {1, 37, 37, 110}};
    v = std::clamp(v, 0.0, 1.0);
    // Finds the first stop at or above v, starting at 1 so that there is a stop before it and
    // ending at the last one.
    std::size_t n = 1;
    while (n + 1 < std::size(stops) && stops[n].at < v)
        ++n;
    const Stop& a = stops[n - 1];
    const Stop& b = stops[n];
    // For v = 0.5 the neighbours are 0.4 and 0.7, so t is 1/3 and the colour is (82, 154, 203).
    const double t = (v - a.at) / (b.at - a.at);
    auto mix = [t](int x, int y) { return int(std::lround(x + (y - x) * t)); };
    return QColor(mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b));
}

// (f) The joint posterior of Mean and Sigma as a heat map of its grid cells,
// with the 95 % highest-density region outlined and the estimates marked.
// It shows the cells that hold mass (above 1e-4 of the largest) and two more
// on each side.
void drawJoint(QPainter& p, const QRectF& area, const ReportRun& run, const QLocale& locale)
{
    const Design& d = run.design;
    const std::vector<Real>& cells = run.meanSigma;
    // The cells are stored Mean by Mean, with Sigma running fastest: for 20 values of Sigma, cell
    // (3, 5) is entry 65.
    auto at = [&](int i, int j) { return cells[std::size_t(i * d.sigma.n + j)]; };
    const Real top = cells.empty() ? 0.0L : *std::max_element(cells.begin(), cells.end());
    // A box around the cells that hold mass, found as in drawMarginal but for two directions at
    // once: it starts inside out and each cell that passes widens it.
    int i0 = d.mean.n - 1, i1 = 0, j0 = d.sigma.n - 1, j1 = 0;
    for (int i = 0; i < d.mean.n; ++i)
        for (int j = 0; j < d.sigma.n; ++j)
            if (at(i, j) >= 1e-4L * top) {
                i0 = std::min(i0, i);
                i1 = std::max(i1, i);
                j0 = std::min(j0, j);
                j1 = std::max(j1, j);
            }
    i0 = std::max(0, std::min(i0, i1) - 2);
    i1 = std::min(d.mean.n - 1, i1 + 2);
    j0 = std::max(0, std::min(j0, j1) - 2);
    j1 = std::min(d.sigma.n - 1, j1 + 2);
    const double mStep = double(d.mean.step), sStep = double(d.sigma.step);
    // Ends at cell edges, half a step beyond the outer grid values, so that the outer cells are
    // drawn in full.
    const Frame f{area, double(d.mean.value(i0)) - mStep / 2, double(d.mean.value(i1)) + mStep / 2,
                  double(d.sigma.value(j0)) - sStep / 2, double(d.sigma.value(j1)) + sStep / 2};
    const bool arcmin = run.arcminScale();
    p.save();
    p.setPen(Qt::NoPen);
    for (int i = i0; i <= i1; ++i)
        for (int j = j0; j <= j1; ++j) {
            // With the square root, a cell with 1 % of the peak's mass takes the colour at 0.1 of
            // the scale and not at 0.01. Below, the rectangle's first corner uses the larger
            // Sigma, because that is the upper one on the page.
            const double m = double(d.mean.value(i)), sg = double(d.sigma.value(j));
            // On a square-root scale, so that the tails show beside the peak.
            p.setBrush(heatColor(top > 0 ? std::sqrt(double(at(i, j) / top)) : 0));
            // A hair wider than the cell, so that no seams show between cells.
            p.drawRect(QRectF(f.at(m - mStep / 2, sg + sStep / 2), f.at(m + mStep / 2, sg - sStep / 2))
                           .adjusted(-0.15, -0.15, 0.15, 0.15));
        }
    // The region's outline: each cell edge between a cell inside and one outside.
    const Real threshold = HighestDensityThreshold(cells, 0.95L);
    // Positions off the grid count as outside, so a region that reaches the grid's end is closed
    // there. The bounds are tested first, which keeps at() from being called with them.
    auto inside = [&](int i, int j) {
        return i >= 0 && j >= 0 && i < d.mean.n && j < d.sigma.n && at(i, j) >= threshold;
    };
    p.setPen(QPen(QColor(230, 60, 20), 1.3));
    // Only an inside cell draws, and only towards a neighbour outside, so each piece of the
    // outline is drawn once. Neighbours are looked up on the whole grid, so the edge of the part
    // shown is not mistaken for the region's edge.
    for (int i = i0; i <= i1; ++i)
        for (int j = j0; j <= j1; ++j) {
            if (!inside(i, j))
                continue;
            const double l = double(d.mean.value(i)) - mStep / 2, r = l + mStep;
            const double b = double(d.sigma.value(j)) - sStep / 2, t = b + sStep;
            if (!inside(i - 1, j))
                p.drawLine(f.at(l, b), f.at(l, t));
            if (!inside(i + 1, j))
                p.drawLine(f.at(r, b), f.at(r, t));
            if (!inside(i, j - 1))
                p.drawLine(f.at(l, b), f.at(r, b));
            if (!inside(i, j + 1))
                p.drawLine(f.at(l, t), f.at(r, t));
        }
    // The estimates: combined (a white-edged cross), each series (its colour).
    p.setClipRect(area);
    // Clipped like the cross that follows: an estimate outside the cells shown is cut off and does
    // not land among the labels.
    for (int k = 0; k < 2; ++k) {
        p.setPen(QPen(Qt::white, 0.8));
        p.setBrush(kSeriesColor[k]);
        p.drawEllipse(f.at(double(run.series[std::size_t(k)].Mean.mean), double(run.series[std::size_t(k)].Sigma.mean)),
                      3.2, 3.2);
    }
    const QPointF e = f.at(double(run.spread.Mean.mean), double(run.spread.Sigma.mean));
    // Two passes, a wide white cross and then a thin red one over it; the white that remains at
    // the sides sets the mark off from dark cells.
    for (const auto& [w, c] : {std::pair{3.0, QColor(Qt::white)}, std::pair{1.4, QColor(Qt::red)}}) {
        p.setPen(QPen(c, w));
        p.drawLine(e + QPointF(-5, 0), e + QPointF(5, 0));
        p.drawLine(e + QPointF(0, -5), e + QPointF(0, 5));
    }
    p.restore();
    // Comes after the cells so that the frame lies over their slightly enlarged edges. The clip
    // must be gone by now, since ticks and titles are outside the area.
    drawAxes(p, f, tickStep(f.x1 - f.x0), tickStep(f.y1 - f.y0), unitText(QStringLiteral("Mean"), run),
             unitText(QStringLiteral("Sigma"), run),
             QStringLiteral("f  Joint posterior of Mean and Sigma (summed over Criterion)"), locale,
             tickStep(f.y1 - f.y0) < 1 ? 1 : 0, arcmin ? kTopScale : 0);
    // Mean runs along the top as a line's length, Sigma up the right side as a difference. The
    // right scale is the reason for setting the colour bar 42 points away and not 12.
    if (arcmin) {
        drawArcminScale(p, f, true, lineArcmin(run.geometry), locale);
        drawArcminScale(p, f, false, diffArcmin(run.geometry), locale);
    }
    // The colour scale.
    const QRectF bar(area.right() + (arcmin ? 42 : 12), area.top(), 8, area.height());
    // Fifty slices, each in the colour of its middle value and a little too high so that no seams
    // show. The bar follows the square-root scale of the cells: half-way up means a quarter of the
    // largest mass.
    for (int n = 0; n < 50; ++n) {
        p.setPen(Qt::NoPen);
        p.setBrush(heatColor((n + 0.5) / 50));
        p.drawRect(QRectF(bar.left(), bar.bottom() - bar.height() * (n + 1) / 50, bar.width(), bar.height() / 50 + 0.2));
    }
    p.setPen(QPen(Qt::black, 0.5));
    p.setBrush(Qt::NoBrush);
    p.drawRect(bar);
    p.setFont(font(6.5));
    p.drawText(QPointF(bar.right() + 3, bar.top() + 6), QStringLiteral("largest"));
    p.drawText(QPointF(bar.right() + 3, bar.bottom()), QStringLiteral("0"));
}

// A run's second page: how the estimates came about and how well the model
// fits.
void drawChecksPage(QPainter& p, double width, const ReportRun& run, const QLocale& locale)
{
    drawRunHeader(p, width, run, QStringLiteral(" (2)"), locale);
    // The panels below start 265 points apart and are 185 wide; the 80 between them hold the
    // arcminute scale of one and the labels and title of the next.
    const double top = kMargin + 82, h = 140;
    const bool arcmin = run.arcminScale();
    const std::function<double(double)> none;
    const QString lv = levelPercent(run.spread, locale);
    drawRunning(p, QRectF(kMargin + 40, top, 185, h), run, &TIntervals::Mean, run.design.mean,
                arcmin ? lineArcmin(run.geometry) : none, QStringLiteral("e  Mean (PSE) after each trial"), locale);
    drawRunning(p, QRectF(kMargin + 305, top, 185, h), run, &TIntervals::Sigma, run.design.sigma,
                arcmin ? diffArcmin(run.geometry) : none, QStringLiteral("Sigma after each trial"), locale);
    drawRunning(p, QRectF(kMargin + 570, top, 185, h), run, &TIntervals::Crtrn, run.design.crtrn,
                arcmin ? diffArcmin(run.geometry) : none, QStringLiteral("Criterion after each trial"), locale);
    const double y = top + h + 40;
    legendLine(p, QPointF(kMargin + 40, y), kSeriesColor[0], Qt::SolidLine, QStringLiteral("series 1"));
    legendLine(p, QPointF(kMargin + 110, y), kSeriesColor[1], Qt::SolidLine, QStringLiteral("series 2"));
    legendLine(p, QPointF(kMargin + 180, y), Qt::red, Qt::DashLine, QStringLiteral("final estimate, both series"));
    p.setFont(font(7));
    p.setPen(Qt::black);
    p.drawText(QPointF(kMargin + 330, y + 2.5),
               QStringLiteral("Each series' posterior mean after each of its trials, its ") + lv
                   + QStringLiteral(" credible interval shaded; JND = 0.67449 x Sigma."));

    const double y3 = y + 48;
    // y3 comes to 346, so the map is 169 points high and ends at 515. The 40 taken off leave room
    // for tick labels and the axis title, which sits 26 points below the frame.
    drawJoint(p, QRectF(kMargin + 40, y3, 330, 555 - y3 - 40), run, locale);
    // What the map shows, and the fit in full, beside it.
    const double tx = kMargin + 470;
    double ty = y3 + 4;
    p.setFont(font(7.5));
    p.setPen(Qt::black);
    const QStringList notes = {
        QStringLiteral("The combined posterior of both series, each cell's mass summed over"),
        QStringLiteral("the Criterion grid; darker: more mass (square-root scale)."),
        QStringLiteral("Outline: the 95 % highest-density region, the fewest cells that hold"),
        QStringLiteral("95 % of the mass."),
        QStringLiteral("Cross: the estimate over both series; dots: series 1 (blue) and"),
        QStringLiteral("series 2 (orange) alone."),
        QString(),
        QStringLiteral("Goodness of fit, both series pooled per comparison length:"),
        QStringLiteral("the deviance of the answer counts at the estimates against the"),
        QStringLiteral("saturated model (each comparison's observed shares);"),
        QStringLiteral("p: the share of parameter sets drawn from the posterior for which"),
        QStringLiteral("answers simulated at the run's comparisons, with its numbers of"),
        QStringLiteral("trials, have a deviance at least the run's (at the same parameters)."),
        QStringLiteral("The draws come from a fixed seed: the same file gives the same p."),
    };
    for (const QString& n : notes) {
        p.drawText(QPointF(tx, ty), n);
        ty += 10;
    }
    ty += 6;
    // The same limit of 0.05 is used on the run's first page and in the summary; changing one
    // alone would make the pages disagree about a run.
    const bool poor = run.fit.p < 0.05;
    p.setFont(font(8, true));
    p.setPen(poor ? Qt::red : Qt::black);
    p.drawText(QPointF(tx, ty), fitText(run.fit, locale));
    if (poor)
        p.drawText(QPointF(tx, ty + 12), QStringLiteral("POOR FIT (p < 0.05): the model does not describe these answers well."));
}

// The summary pages of several runs: grouped by participant and session,
// one row per run with its label and file, the PSE, JND and Criterion with
// their intervals and the fit's p, and dot-and-whisker plots of PSE and JND.
// In arcminutes when every run records its display, else in pixels with each
// run's display named.
void drawSummaryPages(QPainter& p, QPdfWriter& writer, double width, double height,
                      const std::vector<ReportRun>& runs, const QLocale& locale)
{
    // One run without a known display turns the whole page to pixels, since a column or an axis
    // cannot mix units.
    const bool arcmin =
        std::all_of(runs.begin(), runs.end(), [](const ReportRun& r) { return r.inArcmin || r.geometry.known(); });
    const QString unit = arcmin ? QStringLiteral("arcmin") : QStringLiteral("pixels");
    // Values in the page's unit: the PSE a length, the JND and Criterion differences.
    auto length = [&](const ReportRun& r, Real v) {
        // Values already in arcminutes pass unchanged and only pixel values are converted. The
        // dereference relies on the test above: with arcmin set, a run that is not in arcminutes
        // has a known geometry.
        return arcmin && !r.inArcmin ? Real(*ArcminOfLine(r.geometry, double(v))) : v;
    };
    auto diff = [&](const ReportRun& r, Real v) {
        return arcmin && !r.inArcmin ? Real(*ArcminOfPixels(r.geometry, double(v))) : v;
    };
    // Grouped by participant, then session, each group in the order given.
    std::vector<std::size_t> order(runs.size());
    // Indices are sorted and not the runs, so `numbers` can stay in the order of `runs` and be
    // looked up with the same index.
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        // Compares participants first and sessions only between equal ones. An empty name sorts
        // before all others, so runs without a participant come first.
        return std::tie(runs[a].participant, runs[a].session) < std::tie(runs[b].participant, runs[b].session);
    });

    // Read from the first run and stated for all of them, so the list must not be empty and the
    // runs are expected to share one level.
    const QString lv = levelPercent(runs.front().spread, locale);
    const double textPt = 7, line = 8.5;
    p.setFont(font(textPt));
    const QFontMetricsF fm(p.font());
    // Each run's numbers: PSE, interval, JND, interval, Criterion, fit p.
    std::vector<std::array<QString, 6>> numbers;
    // Formatted once before the layout, because the column widths depend on the widest text over
    // all runs and must be equal on each page.
    for (const ReportRun& r : runs) {
        const TIntervals& s = r.spread;
        numbers.push_back({fixed3(length(r, s.Mean.mean), locale),
                           fixed3(length(r, s.Mean.lo), locale) + QStringLiteral(" .. ") + fixed3(length(r, s.Mean.hi), locale),
                           fixed3(diff(r, s.JND.mean), locale),
                           fixed3(diff(r, s.JND.lo), locale) + QStringLiteral(" .. ") + fixed3(diff(r, s.JND.hi), locale),
                           fixed3(diff(r, s.Crtrn.mean), locale), fixed3(Real(r.fit.p), locale)});
    }
    const QStringList head = {QStringLiteral("run"), QStringLiteral("file"), QStringLiteral("display"),
                              QStringLiteral("PSE"), QStringLiteral("interval"), QStringLiteral("JND"),
                              QStringLiteral("interval"), QStringLiteral("Criterion"), QStringLiteral("fit p")};
    // Columns: label, file (wrapped), [display (wrapped)], then the numbers,
    // each as wide as its widest cell.
    const QFontMetricsF bold(font(textPt, true));
    // In arcminutes no display column is needed, and its space goes partly to the file names.
    const double fileW = arcmin ? 190 : 130, dispW = arcmin ? 0 : 80;
    double labelW = bold.horizontalAdvance(head[0]);
    for (const ReportRun& r : runs)
        labelW = std::max(labelW, fm.horizontalAdvance(fromFile(r.runLabel)));
    // Left edges of the nine columns. For labels 40 points wide the file starts at 48; in pixels
    // the display follows at 186 and the numbers at 274, in arcminutes the display column has no
    // width and the numbers start at 246.
    double headX[9];
    headX[0] = 0;
    headX[1] = labelW + 8;
    headX[2] = headX[1] + fileW + 8;
    headX[3] = headX[2] + (arcmin ? 0 : dispW + 8);
    // Each pass measures column c to place column c + 1, so it stops before the last one, whose
    // width goes into tableEnd. Cell c - 3 belongs to column c, as the numbers begin at the fourth
    // column.
    for (int c = 3; c < 8; ++c) {
        double w = bold.horizontalAdvance(head[c]);
        for (const auto& cells : numbers)
            w = std::max(w, fm.horizontalAdvance(cells[std::size_t(c - 3)]));
        headX[c + 1] = headX[c] + w + 8;
    }
    double tableEnd = headX[8] + bold.horizontalAdvance(head[8]);
    for (const auto& cells : numbers)
        tableEnd = std::max(tableEnd, headX[8] + fm.horizontalAdvance(cells[5]));
    // The plots share what is left of the width.
    const double plotsLeft = kMargin + tableEnd + 24, plotW = (width - kMargin - plotsLeft - 22) / 2;
    auto wrapOf = [](QTextOption::WrapMode mode) {
        QTextOption o;
        o.setWrapMode(mode);
        return o;
    };
    // A path breaks anywhere; the display between words.
    const QTextOption wrap = wrapOf(QTextOption::WrapAnywhere);
    const QTextOption wrapWords = wrapOf(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // The height of 1000 is only space to measure in; the result is the height the wrapped text
    // takes up at the given width.
    auto wrappedHeight = [&](const QString& text, double w, int flags) {
        return fm.boundingRect(QRectF(0, 0, w, 1000), flags, text).height();
    };
    auto fileOf = [](const ReportRun& r) { return pathFromFile(r.file); };
    auto displayOf = [&](const ReportRun& r) {
        return r.geometry.widthPx > 0 || r.geometry.known() ? displayText(r.geometry, locale)
                                                            : QStringLiteral("not recorded");
    };

    // The axis ranges, the same on every page.
    double meanLo = 1e9, meanHi = -1e9, jndHi = 0;
    for (const ReportRun& r : runs) {
        // The standard is included along with the interval, so that its grey tick is on the axis
        // even when the interval lies far from it.
        meanLo = std::min({meanLo, double(length(r, r.spread.Mean.lo)), double(length(r, Real(r.standardPx)))});
        meanHi = std::max({meanHi, double(length(r, r.spread.Mean.hi)), double(length(r, Real(r.standardPx)))});
        jndHi = std::max(jndHi, double(diff(r, r.spread.JND.hi)));
    }
    const double meanStep = tickStep(meanHi - meanLo);
    // The range is widened to whole steps and then by half a step, which keeps whiskers and ticks
    // off the frame. For 187..213 the step is 10, and the axis runs from 180 - 5 = 175 to 220 + 5
    // = 225.
    meanLo = std::floor(meanLo / meanStep) * meanStep - meanStep / 2;
    meanHi = std::ceil(meanHi / meanStep) * meanStep + meanStep / 2;
    const double jndStep = tickStep(jndHi);
    // This axis starts at zero, so only its upper end is rounded: 7.3 with a step of 2 becomes 8.
    jndHi = std::ceil(jndHi / jndStep) * jndStep;

    // Rows must end 30 points above the margin, because the plots beside them put their ticks and
    // unit, 26 points down, under the last row.
    const double left = kMargin, bottom = height - kMargin - 30;
    std::size_t next = 0;
    bool firstPage = true;
    // One pass makes one page: draw the header, collect the rows that fit, draw them and then the
    // plots beside them. `next` carries over, so each run appears once.
    while (next < order.size()) {
        // The caller has already opened the first page, and another call for it would leave a
        // blank one.
        if (!firstPage)
            writer.newPage();
        firstPage = false;
        const double top = drawHeader(p, width, QStringLiteral("psi3 report: %1 runs").arg(runs.size()),
                                      {QStringLiteral("estimates in ") + unit + QStringLiteral(" with their ") + lv
                                           + QStringLiteral(" credible intervals; runs grouped by participant and session")
                                           + (arcmin ? QString() : QStringLiteral(" (pixels: not every run records its display)"))})
                           + 22;
        p.setPen(Qt::black);
        p.setFont(font(textPt, true));
        for (int c = 0; c < 9; ++c)
            if (c != 2 || !arcmin)
                p.drawText(QPointF(left + headX[c], top), head[c]);
        // The rows that fit on this page, with their heights.
        struct Row {
            // An index into `runs`, and so into `numbers` too, not a position in `order`.
            std::size_t run;
            bool group;  // a group's heading before it
            // The top of the row itself, below any heading, and its full height including the gap
            // after it.
            double y, h;
        };
        std::vector<Row> rows;
        double y = top + 6;
        // Holds no "\x02" and so differs from the keys built below. The first row of each page
        // therefore gets a heading, even when its group began on the page before.
        std::string group = "\x01";
        while (next < order.size()) {
            const ReportRun& r = runs[order[next]];
            // The separator keeps pairs apart that would read the same when joined, such as "ab"
            // with "c" and "a" with "bc".
            const bool newGroup = r.participant + "\x02" + r.session != group;
            // The taller of the wrapped texts decides, with one text line as the least, and 3
            // points are added to part the rows.
            const double h = std::max({wrappedHeight(fileOf(r), fileW, Qt::TextWrapAnywhere),
                                       arcmin ? 0.0 : wrappedHeight(displayOf(r), dispW, Qt::TextWordWrap), line})
                             + 3;
            const double need = h + (newGroup ? 13 : 0);
            // The first row of a page is taken even if it is too tall. Without that exception such
            // a row would be put off for ever and the outer loop would not end.
            if (y + need > bottom && !rows.empty())
                break;
            if (newGroup)
                y += 13;
            rows.push_back({order[next], newGroup, y, h});
            group = r.participant + "\x02" + r.session;
            y += h;
            ++next;
        }
        // The collecting is finished, so y is now the foot of the last row; the plots take their
        // height from it.
        for (const Row& row : rows) {
            const ReportRun& r = runs[row.run];
            p.setPen(Qt::black);
            if (row.group) {
                p.setFont(font(textPt + 0.5, true));
                const QString who = r.participant.empty() ? QStringLiteral("participant not recorded")
                                                          : QStringLiteral("participant ") + fromFile(r.participant);
                p.drawText(QPointF(left, row.y - 3),
                           who + (r.session.empty() ? QString() : QStringLiteral(", session ") + fromFile(r.session)));
                p.setPen(QPen(Qt::lightGray, 0.4));
                p.drawLine(QPointF(left, row.y - 1), QPointF(width - kMargin, row.y - 1));
                p.setPen(Qt::black);
            }
            p.setFont(font(textPt));
            // Single-line cells are placed by their baseline, and the wrapped ones by the row's
            // top. With the ascent added, the first lines of both stand level.
            const double base = row.y + fm.ascent();
            p.drawText(QPointF(left + headX[0], base),
                       r.runLabel.empty() ? QStringLiteral("–") : fromFile(r.runLabel));
            p.drawText(QRectF(left + headX[1], row.y, fileW, row.h), fileOf(r), wrap);
            if (!arcmin)
                p.drawText(QRectF(left + headX[2], row.y, dispW, row.h), displayOf(r), wrapWords);
            const std::array<QString, 6>& cells = numbers[row.run];
            for (std::size_t c = 0; c < 6; ++c) {
                // The fit's p is the last cell, so the red bold type does not reach another
                // number; pen and font are set back after the loop.
                if (c == 5 && r.fit.p < 0.05) {
                    p.setPen(Qt::red);
                    p.setFont(font(textPt, true));
                }
                p.drawText(QPointF(left + headX[c + 3], base), cells[c]);
            }
            p.setPen(Qt::black);
            p.setFont(font(textPt));
        }
        // Dot-and-whisker plots level with the rows; each run's standard as a grey tick.
        auto whiskers = [&](double x, const QString& title, auto spreadOf, auto toUnit, double lo, double hi,
                            double step, bool standard) {
            // The frame supplies only the horizontal mapping here; the 0..1 range is a filler, and
            // the heights come from the table rows. The frame runs from top + 4 to y + 4, so it
            // spans the rows drawn beside it.
            const Frame f{QRectF(x, top + 4, plotW, y - top), lo, hi, 0, 1};
            drawAxes(p, f, step, 0, unit, QString(), title, locale);
            for (const Row& row : rows) {
                const ReportRun& r = runs[row.run];
                const TSpread& sp = spreadOf(r);
                // The middle of the row's first text line and not of the whole row, so that the
                // dot stays level with the numbers when a long path wraps.
                const double cy = row.y + fm.ascent() / 2;
                if (standard) {
                    // Drawn before the whisker so that the interval and the dot lie over the tick.
                    // It is converted with the same function as the interval, which keeps both in
                    // the page's unit.
                    const double sx = f.px(double(toUnit(r, Real(r.standardPx))));
                    p.setPen(QPen(Qt::gray, 0.8));
                    p.drawLine(QPointF(sx, cy - 3), QPointF(sx, cy + 3));
                }
                p.setPen(QPen(QColor(20, 60, 140), 1.0));
                p.drawLine(QPointF(f.px(double(toUnit(r, sp.lo))), cy), QPointF(f.px(double(toUnit(r, sp.hi))), cy));
                p.setBrush(Qt::red);
                p.setPen(Qt::NoPen);
                p.drawEllipse(QPointF(f.px(double(toUnit(r, sp.mean))), cy), 2.0, 2.0);
            }
        };
        // The PSE goes with `length` and the JND below with `diff`, the same pairing as in the
        // table's columns. Only the PSE has a standard to be compared with.
        whiskers(plotsLeft, QStringLiteral("PSE (grey: standard)"),
                 [](const ReportRun& r) -> const TSpread& { return r.spread.Mean; }, length, meanLo, meanHi, meanStep,
                 true);
        whiskers(plotsLeft + plotW + 22, QStringLiteral("JND"),
                 [](const ReportRun& r) -> const TSpread& { return r.spread.JND; }, diff, 0, jndHi, jndStep, false);
    }
}

} // namespace

// The bytes returned are the complete PDF. The pages follow the order of `runs`, while the summary
// at the end groups them in its own order.
QByteArray ReportPdf(const std::vector<ReportRun>& runs, const QLocale& locale)
{
    QByteArray pdf;
    QBuffer buffer(&pdf);
    buffer.open(QIODevice::WriteOnly);
    {
        // The inner block ends the painter and the writer while the buffer is still open, so the
        // document is completely written before the bytes are returned.
        QPdfWriter writer(&buffer);
        // Without page margins the painter's origin is the corner of the sheet, and kMargin alone
        // sets the white border. A margin given here would be added to it.
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Landscape, QMarginsF(0, 0, 0, 0)));
        // Makes one unit equal to one point, which the offsets and sizes in this drawing code are
        // written for; A4 across is then about 842 by 595. It is set before the painter starts on
        // the writer.
        writer.setResolution(72);
        writer.setTitle(QStringLiteral("psi3 report"));
        writer.setCreator(QStringLiteral("psi3-analyze"));
        QPainter p(&writer);
        p.setRenderHint(QPainter::Antialiasing);
        const double width = writer.width(), height = writer.height();
        // Starting the painter opens the first page, so a new one is asked for only from the
        // second run on.
        for (std::size_t i = 0; i < runs.size(); ++i) {
            if (i > 0)
                writer.newPage();
            drawRunPage(p, width, runs[i], locale);
            writer.newPage();
            drawChecksPage(p, width, runs[i], locale);
        }
        // With one run there is nothing to compare. The test also ensures that drawSummaryPages
        // finds a first run to read the level from.
        if (runs.size() > 1) {
            writer.newPage();
            drawSummaryPages(p, writer, width, height, runs, locale);
        }
        // Ending the painter finishes the document, so nothing may be drawn after this.
        p.end();
    }
    return pdf;
}

} // namespace psi

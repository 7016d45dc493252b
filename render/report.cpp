#include "render/report.h"

#include "render/canvas.h"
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

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

namespace psi {

AnswerBand PosteriorAnswerBand(const std::vector<Real>& jointPost, double share, const Design& design)
{
    // The grid points that carry all but 1e-9 of the mass, heaviest first:
    // a posterior after 80 answers is concentrated, so these are few.
    std::vector<int> points(jointPost.size());
    std::iota(points.begin(), points.end(), 0);
    std::sort(points.begin(), points.end(),
              [&](int a, int b) { return jointPost[std::size_t(a)] > jointPost[std::size_t(b)]; });
    Real total = 0;
    for (const Real w : jointPost)
        total += w;
    Real kept = 0;
    std::size_t n = 0;
    while (n < points.size() && kept < total * (1 - 1e-9L))
        kept += jointPost[std::size_t(points[n++])];
    points.resize(std::max<std::size_t>(n, 1));

    const ModelTable& table = FilledTable(design);
    AnswerBand band;
    std::vector<std::pair<double, double>> values(points.size());  // probability, weight
    for (int r = 0; r < 3; ++r) {
        band.lo[std::size_t(r)].assign(std::size_t(design.x.n), 0.0);
        band.hi[std::size_t(r)].assign(std::size_t(design.x.n), 0.0);
        for (int ix = 0; ix < design.x.n; ++ix) {
            for (std::size_t m = 0; m < points.size(); ++m)
                values[m] = {double(table.at(r - 1, points[m], ix)), double(jointPost[std::size_t(points[m])])};
            std::sort(values.begin(), values.end());
            const double low = double(kept) * (1 - share) / 2, high = double(kept) * (1 + share) / 2;
            double below = 0;
            band.lo[std::size_t(r)][std::size_t(ix)] = values.front().first;
            band.hi[std::size_t(r)][std::size_t(ix)] = values.back().first;
            bool loSet = false;
            for (const auto& [v, w] : values) {
                below += w;
                if (!loSet && below >= low) {
                    band.lo[std::size_t(r)][std::size_t(ix)] = v;
                    loSet = true;
                }
                if (below >= high) {
                    band.hi[std::size_t(r)][std::size_t(ix)] = v;
                    break;
                }
            }
        }
    }
    return band;
}

namespace {

// Page geometry in points (the writer's resolution is 72 per inch).
constexpr double kMargin = 36;

const QColor kSeriesColor[2] = {QColor(31, 119, 180), QColor(230, 115, 0)};
// Answers -1 ("St.1 > St.2"), 0 ("="), +1 ("St.1 < St.2").
const QColor kAnswerColor[3] = {QColor(120, 60, 160), QColor(40, 150, 60), QColor(200, 40, 40)};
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
    QRectF area;
    double x0, x1, y0, y1;
    QPointF at(double x, double y) const
    {
        return {area.left() + (x - x0) / (x1 - x0) * area.width(),
                area.bottom() - (y - y0) / (y1 - y0) * area.height()};
    }
    double px(double x) const { return at(x, y0).x(); }
    double py(double y) const { return at(x0, y).y(); }
};

// Frame, ticks with their labels, axis titles and the panel title.
void drawAxes(QPainter& p, const Frame& f, double xStep, double yStep, const QString& xTitle,
              const QString& yTitle, const QString& title, const QLocale& locale, int yDecimals = 0)
{
    p.setPen(QPen(Qt::black, 0.6));
    p.setBrush(Qt::NoBrush);
    p.drawRect(f.area);
    p.setFont(font(7));
    const QFontMetricsF fm(p.font());
    for (double x = std::ceil(f.x0 / xStep - 1e-9) * xStep; x <= f.x1 + 1e-9; x += xStep) {
        const double X = f.px(x);
        p.drawLine(QPointF(X, f.area.bottom()), QPointF(X, f.area.bottom() + 3));
        const QString t = FormatFixed(Real(std::round(x / xStep) * xStep), xStep < 1 ? 1 : 0, locale);
        p.drawText(QPointF(X - fm.horizontalAdvance(t) / 2, f.area.bottom() + 4 + fm.ascent()), t);
    }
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
        p.save();
        p.translate(f.area.left() - 30, f.area.center().y() + fm8.horizontalAdvance(yTitle) / 2);
        p.rotate(-90);
        p.drawText(QPointF(0, 0), yTitle);
        p.restore();
    }
    p.setFont(font(9, true));
    p.drawText(QPointF(f.area.left(), f.area.top() - 6), title);
}

// A symbol for an answer: triangle down (-1), circle (0), triangle up (+1).
void drawSymbol(QPainter& p, QPointF c, int ir, double r)
{
    if (ir == 0) {
        p.drawEllipse(c, r, r);
        return;
    }
    const double s = ir > 0 ? -1 : 1;
    QPolygonF tri;
    tri << QPointF(c.x() - r, c.y() - s * r * 0.8) << QPointF(c.x() + r, c.y() - s * r * 0.8)
        << QPointF(c.x(), c.y() + s * r);
    p.drawPolygon(tri);
}

void legendLine(QPainter& p, QPointF at, const QColor& color, Qt::PenStyle style, const QString& text)
{
    p.setPen(QPen(color, 1.2, style));
    p.drawLine(at, at + QPointF(16, 0));
    p.setPen(Qt::black);
    p.setFont(font(7));
    p.drawText(at + QPointF(20, 2.5), text);
}

double tickStep(double range);

// The lengths a run's panels show: its comparisons and the Mean grid, and
// one comparison step beyond them.
std::pair<double, double> lengthRange(const Design& d)
{
    const double step = double(d.x.step);
    return {std::min(double(d.mean.first), double(d.x.first)) - step,
            std::max(double(d.mean.last()), double(d.x.last())) + step};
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
    const Frame f{area, 0.5, most + 0.5, lo, hi};
    drawAxes(p, f, most < 10 ? 1 : most <= 50 ? 5 : tickStep(most), lengthTick(hi - lo), QStringLiteral("record in its series"),
             QStringLiteral("comparison length (pixels)"), QStringLiteral("a  Trial trace"), locale);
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
        for (std::size_t n = 0; n < records.size(); ++n)
            path << f.at(double(n) + 1 + shift, double(run.design.x.value(records[n].ixrec)));
        p.setPen(QPen(kSeriesColor[s], 0.7));
        p.setBrush(Qt::NoBrush);
        p.drawPolyline(path);
        for (int n = 0; n < int(records.size()); ++n) {
            const int ir = records[std::size_t(n)].irrec;
            p.setBrush(ir == 0 ? QBrush(Qt::white) : QBrush(kSeriesColor[s]));
            drawSymbol(p, path[n], ir, 2.6);
        }
    }
    p.restore();
    // Legend below the axis title.
    const double y = area.bottom() + 40;
    legendLine(p, QPointF(area.left(), y), kSeriesColor[0], Qt::SolidLine, QStringLiteral("series 1"));
    legendLine(p, QPointF(area.left() + 70, y), kSeriesColor[1], Qt::SolidLine, QStringLiteral("series 2"));
    legendLine(p, QPointF(area.left() + 140, y), Qt::gray, Qt::DashLine, QStringLiteral("standard"));
    legendLine(p, QPointF(area.left() + 210, y), Qt::red, Qt::SolidLine, QStringLiteral("PSE estimate"));
    p.setFont(font(7));
    p.setPen(Qt::black);
    double x = area.left();
    for (int ir = -1; ir <= 1; ++ir) {
        p.setBrush(ir == 0 ? QBrush(Qt::white) : QBrush(Qt::black));
        drawSymbol(p, QPointF(x + 4, y + 12), ir, 2.6);
        p.drawText(QPointF(x + 10, y + 14.5), QString::fromLatin1(kAnswerName[ir + 1]));
        x += 70;
    }
}

// (b) Observed proportions with the model's curves and their band.
void drawProportions(QPainter& p, const QRectF& area, const ReportRun& run, const QLocale& locale)
{
    const Design& d = run.design;
    const auto [lo, hi] = lengthRange(d);
    const Frame f{area, lo, hi, 0, 1};
    drawAxes(p, f, lengthTick(hi - lo), 0.2, QStringLiteral("comparison length (pixels)"),
             QStringLiteral("proportion of answers"),
             QStringLiteral("b  Answers and the model at the estimates (band: 95 % of the posterior)"), locale, 1);
    std::vector<std::array<int, 3>> counts(std::size_t(d.x.n), std::array<int, 3>{});
    for (const auto* records : {&run.series1, &run.series2})
        for (const TTrialRec& t : *records)
            ++counts[std::size_t(t.ixrec)][std::size_t(t.irrec + 1)];
    const AnswerBand& band = run.band;
    p.save();
    p.setClipRect(area);
    for (int r = 0; r < 3; ++r) {
        QPolygonF poly;
        for (int ix = 0; ix < d.x.n; ++ix)
            poly << f.at(double(d.x.value(ix)), band.lo[std::size_t(r)][std::size_t(ix)]);
        for (int ix = d.x.n - 1; ix >= 0; --ix)
            poly << f.at(double(d.x.value(ix)), band.hi[std::size_t(r)][std::size_t(ix)]);
        QColor fill = kAnswerColor[r];
        fill.setAlpha(60);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawPolygon(poly);
    }
    for (int r = 0; r < 3; ++r) {
        QPolygonF curve;
        for (double x = f.x0; x <= f.x1 + 1e-9; x += 0.25) {
            const AnswerProbs a = ModelProbs(Real(x), run.est.EstMean, run.est.EstSigma, run.est.EstCrtrn);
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
        if (n == 0)
            continue;
        for (int r = 0; r < 3; ++r) {
            p.setPen(QPen(kAnswerColor[r].darker(130), 0.6));
            QColor fill = kAnswerColor[r];
            fill.setAlpha(150);
            p.setBrush(fill);
            drawSymbol(p, f.at(double(d.x.value(ix)), double(c[std::size_t(r)]) / n), r - 1, 1.2 * std::sqrt(double(n)));
        }
    }
    p.restore();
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
    const double raw = range / 5, ten = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double m : {1.0, 2.0, 5.0})
        if (m * ten >= raw)
            return m * ten;
    return 10 * ten;
}

// (c) One marginal as a density over its cells, the interval shaded.  The
// axis shows the cells that hold mass (above 1e-4 of the largest) and two
// more on each side, so a narrow posterior is not a needle.
void drawMarginal(QPainter& p, const QRectF& area, const Real* marg, TGridAxis axis, const TSpread& s,
                  const QString& title, const QLocale& locale)
{
    double top = 0;
    for (int c = 0; c < axis.n; ++c)
        top = std::max(top, double(marg[c] / axis.step));
    int first = axis.n - 1, last = 0;
    for (int c = 0; c < axis.n; ++c)
        if (double(marg[c] / axis.step) >= 1e-4 * top) {
            first = std::min(first, c);
            last = std::max(last, c);
        }
    first = std::max(0, std::min(first, last) - 2);
    last = std::min(axis.n - 1, last + 2);
    const double x0 = double(axis.first + axis.step * first - axis.step / 2);
    const double x1 = double(axis.first + axis.step * last + axis.step / 2);
    const Frame f{area, x0, x1, 0, top > 0 ? top * 1.1 : 1};
    const double xStep = tickStep(x1 - x0);
    drawAxes(p, f, xStep, 0, QString(), QString(), title, locale);
    // The step curve of the density, and the part of it inside the interval.
    QPolygonF curve, shaded;
    curve << f.at(x0, 0);
    shaded << f.at(double(s.lo), 0);
    for (int c = 0; c < axis.n; ++c) {
        const double left = double(axis.first + axis.step * c - axis.step / 2);
        const double right = left + double(axis.step);
        const double d = double(marg[c] / axis.step);
        curve << f.at(left, d) << f.at(right, d);
        const double a = std::max(left, double(s.lo)), b = std::min(right, double(s.hi));
        if (a < b)
            shaded << f.at(a, d) << f.at(b, d);
    }
    curve << f.at(x1, 0);
    shaded << f.at(double(s.hi), 0);
    p.save();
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
}

QString fixed3(Real v, const QLocale& locale) { return FormatFixed(v, 3, locale); }

QString levelPercent(const TIntervals& r, const QLocale& locale)
{
    QString t = QString::number(double(r.level) * 100, 'g', 6);
    t.replace(QLatin1Char('.'), locale.decimalPoint());
    return t + QStringLiteral(" %");
}

// (d) The table of estimates.
void drawTable(QPainter& p, const QRectF& area, const ReportRun& run, const QLocale& locale)
{
    const TIntervals& r = run.spread;
    p.setPen(Qt::black);
    p.setFont(font(9, true));
    p.drawText(QPointF(area.left(), area.top() - 6), QStringLiteral("d  Estimates (pixels)"));
    const QString level = levelPercent(r, locale);
    const QStringList head = {QStringLiteral("parameter"), QStringLiteral("estimate"), QStringLiteral("SD"),
                              level + QStringLiteral(" from"), QStringLiteral("to")};
    const double cols[5] = {0, 80, 135, 185, 240};
    double y = area.top() + 12;
    p.setFont(font(8, true));
    for (int c = 0; c < 5; ++c)
        p.drawText(QPointF(area.left() + cols[c], y), head[c]);
    p.setFont(font(8));
    const std::pair<const char*, const TSpread*> rows[4] = {
        {"Mean (PSE)", &r.Mean}, {"Sigma", &r.Sigma}, {"JND (75 %)", &r.JND}, {"Criterion", &r.Crtrn}};
    for (const auto& [name, s] : rows) {
        y += 14;
        const QString cells[5] = {QString::fromLatin1(name), fixed3(s->mean, locale), fixed3(s->sd, locale),
                                  fixed3(s->lo, locale), fixed3(s->hi, locale)};
        for (int c = 0; c < 5; ++c)
            p.drawText(QPointF(area.left() + cols[c], y), cells[c]);
    }
    y += 20;
    p.setFont(font(7));
    if (run.geometry.known()) {
        p.setFont(font(8, true));
        p.drawText(QPointF(area.left(), y), QStringLiteral("in arcminutes"));
        p.setFont(font(8));
        for (const auto& [name, s] : rows) {
            y += 14;
            // The PSE is a line's length, the others differences of lengths.
            const bool length = s == &r.Mean;
            auto arcmin = [&](Real px, bool line) {
                const double v = static_cast<double>(px);
                return fixed3(Real(*(line ? ArcminOfLine(run.geometry, v) : ArcminOfPixels(run.geometry, v))), locale);
            };
            const QString cells[5] = {QString::fromLatin1(name), arcmin(s->mean, length), arcmin(s->sd, false),
                                      arcmin(s->lo, length), arcmin(s->hi, length)};
            for (int c = 0; c < 5; ++c)
                p.drawText(QPointF(area.left() + cols[c], y), cells[c]);
        }
    } else {
        p.drawText(QPointF(area.left(), y),
                   QStringLiteral("Arcminutes: this file does not record the display geometry."));
    }
    y += 16;
    p.setFont(font(7));
    const QStringList notes = {
        QStringLiteral("Estimate: posterior mean over both series; SD: posterior standard deviation."),
        QStringLiteral("Interval: equal-tailed, of each marginal read as constant on the cells"),
        QStringLiteral("of the grid step around each grid value; JND = 0.67449 x Sigma."),
        QStringLiteral("A posterior within one cell gives an interval about one cell wide"),
        QStringLiteral("and an SD below it: the SD is over the grid values alone."),
    };
    for (const QString& n : notes) {
        p.drawText(QPointF(area.left(), y), n);
        y += 10;
    }
}

// The title, then up to two small lines (each cut from the left to the
// page's width), then a rule.
void drawHeader(QPainter& p, double width, const QString& title, const QStringList& lines)
{
    p.setPen(Qt::black);
    // The whole title on the page: a long one in a smaller type.
    int size = 13;
    while (size > 7 && QFontMetricsF(font(size, true)).horizontalAdvance(title) > width - 2 * kMargin)
        --size;
    p.setFont(font(size, true));
    p.drawText(QPointF(kMargin, kMargin + 4),
               QFontMetricsF(p.font()).elidedText(title, Qt::ElideMiddle, width - 2 * kMargin));
    p.setFont(font(8));
    const QFontMetricsF small(p.font());
    double y = kMargin + 18;
    for (const QString& line : lines) {
        p.drawText(QPointF(kMargin, y), small.elidedText(line, Qt::ElideLeft, width - 2 * kMargin));
        y += 11;
    }
    p.setPen(QPen(Qt::gray, 0.5));
    p.drawLine(QPointF(kMargin, y - 5), QPointF(width - kMargin, y - 5));
}

void drawRunPage(QPainter& p, double width, const ReportRun& run, int number, int total, const QLocale& locale)
{
    QStringList known;
    if (!run.participant.empty())
        known << QStringLiteral("participant ") + QString::fromStdString(run.participant);
    if (!run.session.empty())
        known << QStringLiteral("session ") + QString::fromStdString(run.session);
    if (!run.started.empty())
        known << QStringLiteral("started ") + QString::fromStdString(run.started);
    if (!run.procedure.empty())
        known << QStringLiteral("procedure %1 (SHA-256 %2…)")
                     .arg(QString::fromStdString(run.procedure), QString::fromStdString(run.procedureSha256.substr(0, 12)));
    known << QStringLiteral("run %1 of %2").arg(number).arg(total);
    if (!run.unfinished.empty())
        known << QString::fromStdString(run.unfinished);
    // The file's own name in the title; its folder, whose path may be of
    // any length, on the line below, cut from the left where it must be.
    const QFileInfo file(QString::fromLocal8Bit(run.file.c_str()));
    drawHeader(p, width, QStringLiteral("psi3 run report: ") + file.fileName(),
               {QStringLiteral("in ") + QDir::toNativeSeparators(file.path()), known.join(QStringLiteral("    "))});
    const double top = kMargin + 50, panelH = 190;
    drawTrace(p, QRectF(kMargin + 40, top, 330, panelH), run, locale);
    drawProportions(p, QRectF(kMargin + 430, top, 330, panelH), run, locale);
    const double y2 = top + panelH + 85, h2 = 150;
    const TIntervals& r = run.spread;
    const QString lv = levelPercent(r, locale);
    drawMarginal(p, QRectF(kMargin + 40, y2, 130, h2), run.est.Marg.MargMean.data(), run.est.Marg.MeanAxis, r.Mean,
                 QStringLiteral("c  Mean (PSE), ") + lv, locale);
    drawMarginal(p, QRectF(kMargin + 185, y2, 130, h2), run.est.Marg.MargSigma.data(), run.est.Marg.SigmaAxis, r.Sigma,
                 QStringLiteral("Sigma, ") + lv, locale);
    drawMarginal(p, QRectF(kMargin + 330, y2, 130, h2), run.est.Marg.MargCrtrn.data(), run.est.Marg.CrtrnAxis, r.Crtrn,
                 QStringLiteral("Criterion, ") + lv, locale);
    p.setFont(font(7));
    p.setPen(Qt::black);
    p.drawText(QPointF(kMargin + 40, y2 + h2 + 26),
               QStringLiteral("Marginal posteriors (pixels) as densities; shaded: the credible interval; red: the estimate."));
    drawTable(p, QRectF(kMargin + 490, y2 - 10, 280, h2), run, locale);
}

// With several runs: one row per run and each run's PSE and JND with their
// intervals (the standard as a dashed line beside the PSEs).
void drawSummaryPage(QPainter& p, double width, double height, const std::vector<ReportRun>& runs,
                     const QLocale& locale)
{
    const QString lv = levelPercent(runs.front().spread, locale);
    drawHeader(p, width, QStringLiteral("psi3 report: %1 runs").arg(runs.size()),
               {QStringLiteral("estimates in pixels with their ") + lv + QStringLiteral(" credible intervals")});
    const int n = int(runs.size());
    const double top = kMargin + 56, bottom = height - kMargin - 30;
    const double rowH = std::min(20.0, (bottom - top) / (n + 1));
    const double textPt = std::clamp(rowH * 0.6, 3.0, 8.0);
    const double cols[] = {0, 22, 200, 245, 335, 380, 470};
    const QStringList head = {QStringLiteral("run"), QStringLiteral("file"), QStringLiteral("PSE"),
                              QStringLiteral("interval"), QStringLiteral("JND"), QStringLiteral("interval"),
                              QStringLiteral("Criterion")};
    p.setPen(Qt::black);
    p.setFont(font(textPt, true));
    for (int c = 0; c < 7; ++c)
        p.drawText(QPointF(kMargin + cols[c], top), head[c]);
    p.setFont(font(textPt));
    const QFontMetricsF fm(p.font());
    for (int i = 0; i < n; ++i) {
        const ReportRun& r = runs[std::size_t(i)];
        const double y = top + rowH * (i + 1);
        const QString cells[7] = {
            QString::number(i + 1),
            fm.elidedText(QString::fromLocal8Bit(r.file.c_str()), Qt::ElideLeft, cols[2] - cols[1] - 6),
            fixed3(r.spread.Mean.mean, locale),
            fixed3(r.spread.Mean.lo, locale) + QStringLiteral(" .. ") + fixed3(r.spread.Mean.hi, locale),
            fixed3(r.spread.JND.mean, locale),
            fixed3(r.spread.JND.lo, locale) + QStringLiteral(" .. ") + fixed3(r.spread.JND.hi, locale),
            fixed3(r.spread.Crtrn.mean, locale)};
        for (int c = 0; c < 7; ++c)
            p.drawText(QPointF(kMargin + cols[c], y), cells[c]);
    }
    // Dot-and-whisker plots, one row per run.
    auto whiskers = [&](double left, const QString& title, auto spreadOf, double lo, double hi, double step,
                        double reference) {
        const Frame f{QRectF(left, top + 2, 110, rowH * n + 4), lo, hi, 0.5, n + 0.5};
        drawAxes(p, f, step, 0, QStringLiteral("pixels"), QString(), title, locale);
        if (reference > lo && reference < hi) {
            p.setPen(QPen(Qt::gray, 0.8, Qt::DashLine));
            p.drawLine(QPointF(f.px(reference), f.area.top()), QPointF(f.px(reference), f.area.bottom()));
        }
        for (int i = 0; i < n; ++i) {
            const TSpread& s = spreadOf(runs[std::size_t(i)]);
            const double y = f.area.top() + 2 + rowH * (i + 0.5);  // level with the table's row
            p.setPen(QPen(QColor(20, 60, 140), 1.0));
            p.drawLine(QPointF(f.px(double(s.lo)), y), QPointF(f.px(double(s.hi)), y));
            p.setBrush(Qt::red);
            p.setPen(Qt::NoPen);
            p.drawEllipse(QPointF(f.px(double(s.mean)), y), 2.0, 2.0);
        }
    };
    // The standard's line only when every run had the same.
    const bool sameStandard = std::all_of(runs.begin(), runs.end(), [&](const ReportRun& r) {
        return r.standardPx == runs.front().standardPx;
    });
    double meanLo = 1e9, meanHi = -1e9, jndHi = 0;
    for (const ReportRun& r : runs) {
        meanLo = std::min(meanLo, double(r.spread.Mean.lo));
        meanHi = std::max(meanHi, double(r.spread.Mean.hi));
        jndHi = std::max(jndHi, double(r.spread.JND.hi));
    }
    meanLo = std::floor(meanLo / 5) * 5;
    meanHi = std::ceil(meanHi / 5) * 5;
    jndHi = std::ceil(jndHi);
    const double meanStep = meanHi - meanLo > 30 ? 10 : 5;
    const double jndStep = jndHi > 10 ? 5 : jndHi > 4 ? 2 : 1;
    whiskers(width - kMargin - 240, QStringLiteral("PSE"), [](const ReportRun& r) -> const TSpread& { return r.spread.Mean; },
             meanLo, meanHi, meanStep, sameStandard ? runs.front().standardPx : -1);
    whiskers(width - kMargin - 110, QStringLiteral("JND"), [](const ReportRun& r) -> const TSpread& { return r.spread.JND; },
             0, jndHi, jndStep, -1);
}

} // namespace

QByteArray ReportPdf(const std::vector<ReportRun>& runs, const QLocale& locale)
{
    QByteArray pdf;
    QBuffer buffer(&pdf);
    buffer.open(QIODevice::WriteOnly);
    {
        QPdfWriter writer(&buffer);
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Landscape, QMarginsF(0, 0, 0, 0)));
        writer.setResolution(72);
        writer.setTitle(QStringLiteral("psi3 report"));
        writer.setCreator(QStringLiteral("psi3-analyze"));
        QPainter p(&writer);
        p.setRenderHint(QPainter::Antialiasing);
        const double width = writer.width(), height = writer.height();
        for (std::size_t i = 0; i < runs.size(); ++i) {
            if (i > 0)
                writer.newPage();
            drawRunPage(p, width, runs[i], int(i) + 1, int(runs.size()), locale);
        }
        if (runs.size() > 1) {
            writer.newPage();
            drawSummaryPage(p, width, height, runs, locale);
        }
        p.end();
    }
    return pdf;
}

} // namespace psi

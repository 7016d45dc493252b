#include "render/canvas.h"

#include "model/model.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QPainter>
#include <cmath>

namespace psi {

QString uiFontFamily()
{
    static const QString family = [] {
        const QStringList families = QFontDatabase::families();
        for (const QString& wanted : {QStringLiteral("IPAPGothic"), QStringLiteral("IPAGothic")}) {
            if (families.contains(wanted))
                return wanted;
        }
        return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    }();
    return family;
}

Canvas::Canvas(QSize size) : image_(size, QImage::Format_RGB32)
{
    image_.fill(Qt::white);
    // 96 dpi, so points map to pixels as on the design screen.
    image_.setDotsPerMeterX(3780);
    image_.setDotsPerMeterY(3780);
    font_ = QFont(uiFontFamily());
    setFontSize(8);
}

void Canvas::setFontSize(int points)
{
    // Points at 96 pixels per inch; halves round to even like every other
    // conversion to pixels.
    font_.setPixelSize(psi::NearestEven(static_cast<psi::Real>(points) * 96.0L / 72.0L));
}

void Canvas::setFontHeight(int cellPixels)
{
    // Largest pixel size whose line height fits the requested cell height.
    int size = cellPixels;
    for (; size > 1; --size) {
        QFont f = font_;
        f.setPixelSize(size);
        if (QFontMetrics(f).height() <= cellPixels)
            break;
    }
    font_.setPixelSize(size);
}

void Canvas::setPixel(int x, int y, QColor c)
{
    if (x >= 0 && y >= 0 && x < image_.width() && y < image_.height())
        image_.setPixel(x, y, c.rgb());
}

void Canvas::rectangle(int x1, int y1, int x2, int y2)
{
    if (x2 < x1)
        std::swap(x1, x2);
    if (y2 < y1)
        std::swap(y1, y2);
    if (x2 - x1 < 1 || y2 - y1 < 1)
        return;
    QPainter p(&image_);
    if (brushSolid_)
        p.fillRect(QRect(x1, y1, x2 - x1, y2 - y1), brush_);
    // One-pixel outline on the outermost rows and columns of the rectangle.
    p.fillRect(QRect(x1, y1, x2 - x1, 1), pen_);
    p.fillRect(QRect(x1, y2 - 1, x2 - x1, 1), pen_);
    p.fillRect(QRect(x1, y1, 1, y2 - y1), pen_);
    p.fillRect(QRect(x2 - 1, y1, 1, y2 - y1), pen_);
}

void Canvas::lineTo(int x, int y)
{
    // Bresenham from the current point; the end point itself is not drawn.
    int x0 = curX_, y0 = curY_;
    const int dx = std::abs(x - x0), sx = x0 < x ? 1 : -1;
    const int dy = -std::abs(y - y0), sy = y0 < y ? 1 : -1;
    int err = dx + dy;
    while (x0 != x || y0 != y) {
        setPixel(x0, y0, pen_);
        const int e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x0 += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y0 += sy;
        }
    }
    curX_ = x;
    curY_ = y;
}

void Canvas::textOut(int x, int y, const QString& text)
{
    const QFontMetrics fm(font_);
    QPainter p(&image_);
    if (brushSolid_)
        p.fillRect(QRect(x, y, fm.horizontalAdvance(text), fm.height()), brush_);
    p.setFont(font_);
    p.setPen(fontColor_);
    p.drawText(x, y + fm.ascent(), text);
}

int Canvas::textWidth(const QString& text) const
{
    return QFontMetrics(font_).horizontalAdvance(text);
}

int Canvas::textHeight() const
{
    return QFontMetrics(font_).height();
}

void Canvas::framedClear()
{
    pen_ = Qt::black;
    setBrushColor(Qt::white);
    rectangle(0, 0, width(), height());
}

} // namespace psi

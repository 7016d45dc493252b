#pragma once
// A drawing surface in the manner of the program's image areas.
//
// Canvas owns a QImage and the drawing state that persists between calls
// (pen, brush, font, current point), with these rules:
//  - rectangle(x1, y1, x2, y2) covers columns x1..x2-1 and rows y1..y2-1:
//    filled with the brush (if solid), outlined with the pen;
//  - lineTo draws from the current point up to, but not including, the end
//    point, one pixel wide;
//  - textOut puts the top-left of the text box at (x, y); with a solid brush
//    the box is filled with the brush colour first (opaque text);
//  - the font is set either by size in points (96 pixels per inch) or by
//    cell height in pixels.
// The widget that shows a Canvas in a window is ui/imagearea.h's ImageArea;
// drawing itself needs only Qt Gui, so the tools draw without widgets.
#include <QColor>
#include <QFont>
#include <QImage>
#include <QString>

namespace psi {

// The face used for all text: IPAPGothic if installed, else the system's
// sans face.  Resolved once through the font database.
QString uiFontFamily();

class Canvas {
public:
    Canvas() = default;
    explicit Canvas(QSize size);

    bool isNull() const { return image_.isNull(); }
    int width() const { return image_.width(); }
    int height() const { return image_.height(); }
    const QImage& image() const { return image_; }

    void setPenColor(QColor c) { pen_ = c; }
    QColor penColor() const { return pen_; }
    // Setting a brush colour makes the brush solid.
    void setBrushColor(QColor c) { brush_ = c; brushSolid_ = true; }
    void setBrushSolid(bool solid) { brushSolid_ = solid; }
    QColor brushColor() const { return brush_; }
    void setFontColor(QColor c) { fontColor_ = c; }
    QColor fontColor() const { return fontColor_; }
    void setFontSize(int points);       // size in points at 96 dpi
    void setFontHeight(int cellPixels); // cell height (ascent + descent) in pixels
    const QFont& font() const { return font_; }

    void rectangle(int x1, int y1, int x2, int y2);
    void moveTo(int x, int y) { curX_ = x; curY_ = y; }
    void lineTo(int x, int y);
    void textOut(int x, int y, const QString& text);
    int textWidth(const QString& text) const;
    // The font's line height in pixels, the same for any text.
    int textHeight() const;

    // White inside a one-pixel black frame over the whole surface.
    void framedClear();

private:
    void setPixel(int x, int y, QColor c);

    QImage image_;
    QColor pen_ = Qt::black;
    QColor brush_ = Qt::white;
    bool brushSolid_ = true;
    QColor fontColor_ = Qt::black;
    QFont font_;
    int curX_ = 0;
    int curY_ = 0;
};

} // namespace psi

#pragma once
// Pixel checks on the window's image surfaces.
#include "render/canvas.h"

#include <QImage>
#include <QRect>
#include <QString>

inline bool allColour(const QImage& img, QRect r, QRgb colour)
{
    r = r.intersected(img.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if ((img.pixel(x, y) & 0xFFFFFF) != (colour & 0xFFFFFF))
                return false;
    return true;
}

inline bool allWhite(const QImage& img) { return allColour(img, img.rect(), 0xFFFFFF); }

// White inside a one-pixel black frame.
inline bool framedWhite(const QImage& img)
{
    const QRect r = img.rect();
    return allColour(img, QRect(0, 0, r.width(), 1), 0) && allColour(img, QRect(0, r.height() - 1, r.width(), 1), 0)
        && allColour(img, QRect(0, 0, 1, r.height()), 0) && allColour(img, QRect(r.width() - 1, 0, 1, r.height()), 0)
        && allColour(img, r.adjusted(1, 1, -1, -1), 0xFFFFFF);
}

// The columns of row y that are black, as [first, last]; {-1, -1} if none.
inline std::pair<int, int> blackSpan(const QImage& img, int y)
{
    int first = -1, last = -1;
    for (int x = 0; x < img.width(); ++x) {
        if ((img.pixel(x, y) & 0xFFFFFF) == 0) {
            if (first < 0)
                first = x;
            last = x;
        }
    }
    return {first, last};
}

inline int countBlack(const QImage& img)
{
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            n += (img.pixel(x, y) & 0xFFFFFF) == 0;
    return n;
}

// True if `img` shows `text` in black at `at`, at font size `points`, on an
// opaque white box, exactly as a fresh surface draws it.
inline bool showsText(const QImage& img, QPoint at, int points, const QString& text)
{
    psi::Canvas ref(img.size());
    ref.setFontSize(points);
    ref.setFontColor(Qt::black);
    ref.textOut(at.x(), at.y(), text);
    const QRect box(at, QSize(ref.textWidth(text), ref.textHeight()));
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x)
            if (img.pixel(x, y) != ref.image().pixel(x, y))
                return false;
    return true;
}

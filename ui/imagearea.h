#pragma once
// ImageArea is the widget that shows a Canvas (render/canvas.h); it creates
// the bitmap with the widget's size at the first drawing, as the image
// areas of the window do, and anew, blank, at the first drawing after a
// change of its size.
#include "render/canvas.h"

#include <QWidget>

namespace psi {

class ImageArea : public QWidget {
    Q_OBJECT
public:
    explicit ImageArea(QWidget* parent = nullptr);
    // The surface; created with the widget's current size on first use and
    // after a change of that size.
    // For drawing: marks the area for repainting.
    Canvas& canvas();
    bool hasCanvas() const { return !canvas_.isNull(); }
    // For reading what is drawn; marks nothing.
    const QImage& image() const { return canvas_.image(); }

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    Canvas canvas_;
};

} // namespace psi

#include "ui/imagearea.h"

#include <QPainter>

namespace psi {

ImageArea::ImageArea(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
}

Canvas& ImageArea::canvas()
{
    // A new size (only a layout sets one) starts a new, blank surface.
    if (canvas_.isNull() || canvas_.image().size() != size())
        canvas_ = Canvas(size());
    update();  // drawing marks the area for repainting
    return canvas_;
}

void ImageArea::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Drawing on a hidden area marks nothing for repainting, and the update
    // that showing posts comes only from the event loop.  A forced repaint
    // of the window does not draw an opaque child that is not marked itself,
    // so without this an area drawn while hidden and then shown would stay
    // off the screen until the thread is idle again.
    update();
}

void ImageArea::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // The area claims to paint itself fully: before its first drawing it is
    // plain white rather than whatever was on the screen.
    if (canvas_.isNull())
        p.fillRect(rect(), Qt::white);
    else
        p.drawImage(0, 0, canvas_.image());
}

} // namespace psi

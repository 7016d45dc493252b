#include "experiment/layout.h"

#include <cmath>

namespace psi {

int nearest(Real v)
{
    return NearestEven(v);
}

namespace {

// A plot area of the given height with the 4:3 aspect of the design.
int plotWidth(int height)
{
    // Integer product first, then the division in floating point.
    return nearest(static_cast<Real>(4 * height) / 3.0L);
}

} // namespace

ExperimentLayout layoutFor(QSize client, QSize readySize, QSize answerSize)
{
    const int cw = client.width();
    const int ch = client.height();
    ExperimentLayout l;

    l.image1 = QRect(0, 0, cw, ch);
    l.xCenter = cw / 2;
    l.yLineH = nearest(static_cast<Real>(7 * ch) / 15.0L);
    l.yLineL = nearest(static_cast<Real>(8 * ch) / 15.0L);

    const int plotH = ch / 5;
    const int plotW = plotWidth(plotH);
    l.image2 = QRect(cw - plotW, ch - plotH, plotW, plotH);
    l.image3 = QRect(0, ch - plotH, plotW, plotH);

    const int sumH = (3 * ch) / 5;
    const int sumW = plotWidth(sumH);
    l.image4 = QRect((cw - sumW) / 2, ch / 10, sumW, sumH);

    // Three quarters of the height: a half when ch leaves 2 on division by 4.
    l.ready = QPoint((cw - readySize.width()) / 2, nearest(static_cast<Real>(3 * ch) / 4.0L));

    // The answer buttons stand in one column two button widths in from the
    // right edge, at a third, a half and two thirds of the height.
    const int answerLeft = cw - 2 * answerSize.width();
    l.st2 = QPoint(answerLeft, nearest(static_cast<Real>(ch) / 3.0L));
    l.stE = QPoint(answerLeft, nearest((1.5L * static_cast<Real>(ch)) / 3.0L));
    l.st1 = QPoint(answerLeft, nearest(static_cast<Real>(2 * ch) / 3.0L));

    l.close = QPoint(cw - readySize.width(), 0);
    return l;
}

} // namespace psi

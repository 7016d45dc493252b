#pragma once
// Geometry of the experiment window.
//
// Everything in the window is placed by proportions of the client area or by
// offsets from its edges; only the button sizes are absolute.  layoutFor is a
// pure function of the client size and the two button sizes, so the numbers
// can be checked without a window; TFPresent applies them on its first
// activation.
#include "model/model.h"

#include <QPoint>
#include <QRect>
#include <QSize>

namespace psi {

// v brought to the nearest integer, a half going to the even neighbour
// (NearestEven, the program's one rounding).
int nearest(Real v);

struct ExperimentLayout {
    int xCenter = 0;   // horizontal centre of the stimulus area
    int yLineH = 0;    // row of the comparison line ("St.2"), 7/15 of the height
    int yLineL = 0;    // row of the standard line ("St.1"), 8/15 of the height
    QRect image1;      // stimulus area: the whole client area
    QRect image2;      // posterior plot of series 1, bottom right
    QRect image3;      // posterior plot of series 2, bottom left
    QRect image4;      // summary plot, centred in the upper part
    QPoint ready;      // top-left corners of the buttons
    QPoint st1;        // "St.1 > St.2"
    QPoint stE;        // "St.1 = St.2"
    QPoint st2;        // "St.1 < St.2"
    QPoint close;      // top right corner; "Close" has the size of "Ready"
};

ExperimentLayout layoutFor(QSize client, QSize readySize, QSize answerSize);

} // namespace psi

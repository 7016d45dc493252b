#pragma once
// What the program's two forms (the main window and the experiment window)
// have in common.
//
// Activation: a form's FormActivate runs when the keyboard focus passes into
// it from another form of the program, or when it first opens; not when the
// user comes back from another program or from a dialog.  Each form calls
// focusEntersForm(this) on its QEvent::WindowActivate: the answer is true only
// when the form that last had the focus was a different one.
//
// Font: the design asks for the proportional Japanese Gothic face at a
// character height of 16 pixels.  Where that face is missing, IPAPGothic and
// then the system's sans face stand in (uiFontFamily()).
#include <QFont>
#include <QWidget>

namespace psi {

bool focusEntersForm(QWidget* form);

QFont designFont();

} // namespace psi

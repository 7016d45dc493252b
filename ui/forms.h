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
//
// Buttons: the forms were designed for a toolkit whose focused push button
// answers Enter as well as Space, and in which a hidden control takes no
// input at all.  setUpFormButton gives a QPushButton both: Return and the
// keypad's Enter click it while it has the focus, and once it is hidden it
// gives the focus up and ignores keys and clicks (Qt would leave the focus
// on a hidden button when nothing else can take it, so Space would still
// click it).
#include "ui/errors.h"

#include <QEvent>

#include <QFont>
#include <QPushButton>
#include <QWidget>

#include <utility>

namespace psi {

bool focusEntersForm(QWidget* form);

// The form's activation handler, run (guarded) when `event` is the focus
// entering the form from another form of the program; for event() overrides.
template <class F>
void onFormActivation(QWidget* form, const QEvent* event, F&& formActivate)
{
    if (event->type() == QEvent::WindowActivate && focusEntersForm(form))
        guarded(std::forward<F>(formActivate));
}

QFont designFont();

void setUpFormButton(QPushButton* button);

} // namespace psi

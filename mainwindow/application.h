#pragma once
// The application object.
//
// The last line of defence for failures: an exception that escapes any
// event handler is caught in notify() and shown with its message (through
// psi::reportError), and the program goes on running.  The windows catch
// their own handlers' exceptions already (psi::guarded); this catches the
// rest, e.g. from painting.
#include <QApplication>

namespace psi {

class PsiApplication : public QApplication {
public:
    PsiApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

// Settings that must be made before the application object exists: one
// pixel of the design is one device pixel, also on a scaled display (the
// stimulus lengths are pixels).  Fonts are set in pixels, so the display's
// font DPI changes no size either.
void prepareApplication();

// True if a window system is reachable by name: a platform was chosen
// through QT_QPA_PLATFORM, or DISPLAY / WAYLAND_DISPLAY is set.
bool hasDisplay();

} // namespace psi

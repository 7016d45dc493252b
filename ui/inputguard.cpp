/*
 * Empties the event queue while a temporary filter drops user input. The filter exists only during
 * the call, and events that are not input, such as repaints and timers, still reach their
 * receivers and run their handlers.
 */
#include "ui/inputguard.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

namespace psi {

namespace {

class InputSwallower : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::Wheel:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TabletPress:
        case QEvent::TabletRelease:
        case QEvent::ContextMenu:
            // True stops the event here, before its receiver sees it.
            return true;
        default:
            return false;
        }
    }
};

} // namespace

void discardPendingInput()
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    InputSwallower swallower;
    // A filter on the application object sees the events of every object in its thread, so no
    // single widget needs guarding.
    app->installEventFilter(&swallower);
    // Twice: the first pass may turn window-system input into posted events.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    app->removeEventFilter(&swallower);
}

} // namespace psi

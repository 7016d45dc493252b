#include "ui/forms.h"

#include "render/canvas.h"

#include <QEvent>
#include <QKeyEvent>
#include <QPointer>

namespace psi {

namespace {

// Drops the focus of a button that is hidden and swallows input that would
// still reach it; a key held down (its auto-repeated presses) never presses
// a button, so holding Return or Space cannot press "Ready" trial after
// trial.
class HiddenButtonGuard : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* button = static_cast<QWidget*>(watched);
        switch (event->type()) {
        case QEvent::Hide:
            if (button->hasFocus())
                button->clearFocus();
            return false;
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            return !button->isVisible() || static_cast<QKeyEvent*>(event)->isAutoRepeat();
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
            return !button->isVisible();
        default:
            return false;
        }
    }
};

} // namespace

bool focusEntersForm(QWidget* form)
{
    // Dialogs and other programs never get here, so they leave the last
    // form unchanged and returning from them is no activation.
    static QPointer<QWidget> lastForm;
    const bool fromElsewhere = lastForm != form;
    lastForm = form;
    return fromElsewhere;
}

QFont designFont()
{
    QFont font;
    font.setFamilies({QStringLiteral("ＭＳ Ｐゴシック"), uiFontFamily()});
    // Character height without internal leading, i.e. the em size.
    font.setPixelSize(16);
    return font;
}

void setUpFormButton(QPushButton* button)
{
    // An auto-default QPushButton clicks on Return and Enter while it has
    // the focus, also outside a dialog.
    button->setAutoDefault(true);
    button->installEventFilter(new HiddenButtonGuard(button));
}

} // namespace psi

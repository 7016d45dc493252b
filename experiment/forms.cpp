#include "forms.h"

#include "canvas.h"

#include <QPointer>

namespace psi {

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

} // namespace psi

#include "ui/labsettings.h"

#include <QLocale>
#include <QScreen>
#include <QSettings>

#include <cmath>

namespace psi {

namespace {

// Every QSettings here is QSettings("psi3", "psi3"): ~/.config/psi3/psi3.conf,
// whatever the application object is called (the tests have their own).

QString setupGroup(const QString& screenKey)
{
    // Settings keys treat '/' and '\' as group separators.
    QString key = screenKey;
    key.replace(QLatin1Char('/'), QLatin1Char('_')).replace(QLatin1Char('\\'), QLatin1Char('_'));
    return QStringLiteral("setup/") + key;
}

double storedLength(const QSettings& s, const QString& key)
{
    // Stored with a full stop whatever the locale (QVariant's own text).
    bool ok = false;
    const double v = s.value(key).toString().toDouble(&ok);
    return ok && std::isfinite(v) && v > 0 ? v : 0;
}

} // namespace

QString ScreenKey(const QScreen* screen)
{
    if (!screen)
        return QStringLiteral("unknown");
    return QStringLiteral("%1 %2x%3").arg(screen->name()).arg(screen->size().width()).arg(screen->size().height());
}

LabSetup LoadLabSetup(const QString& screenKey)
{
    QSettings s(QStringLiteral("psi3"), QStringLiteral("psi3"));
    s.beginGroup(setupGroup(screenKey));
    return {storedLength(s, QStringLiteral("screen_width_mm")), storedLength(s, QStringLiteral("viewing_distance_cm"))};
}

void SaveLabSetup(const QString& screenKey, const LabSetup& setup)
{
    QSettings s(QStringLiteral("psi3"), QStringLiteral("psi3"));
    s.beginGroup(setupGroup(screenKey));
    for (const auto& [key, value] : {std::pair{QStringLiteral("screen_width_mm"), setup.screenWidthMm},
                                     std::pair{QStringLiteral("viewing_distance_cm"), setup.viewingDistanceCm}}) {
        if (value > 0)
            s.setValue(key, QLocale::c().toString(value, 'g', QLocale::FloatingPointShortest));
        else
            s.remove(key);
    }
}

QString LastResultsFolder()
{
    return QSettings(QStringLiteral("psi3"), QStringLiteral("psi3")).value(QStringLiteral("results/last_folder")).toString();
}

void RememberResultsFolder(const QString& folder)
{
    QSettings(QStringLiteral("psi3"), QStringLiteral("psi3")).setValue(QStringLiteral("results/last_folder"), folder);
}

std::optional<double> ParseLength(const QString& text, double max)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return 0.0;
    // "57,5" in a comma locale, "57.5" anywhere; no thousands separators,
    // which would make "1.000" a thousand in one locale and one in another.
    QLocale locale;
    locale.setNumberOptions(QLocale::RejectGroupSeparator);
    QLocale c = QLocale::c();
    c.setNumberOptions(QLocale::RejectGroupSeparator);
    bool ok = false;
    double v = locale.toDouble(t, &ok);
    if (!ok)
        v = c.toDouble(t, &ok);
    if (!ok || !std::isfinite(v) || v <= 0 || v > max)
        return std::nullopt;
    return v;
}

} // namespace psi

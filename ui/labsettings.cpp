#include "ui/labsettings.h"

#include "io/sys.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>
#include <QUrl>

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

// A settings file is a few hundred bytes; one far larger is not ours to
// read (it would take seconds and hundreds of megabytes at every start).
constexpr qint64 kMaxSettingsBytes = 1 << 20;

// What the experimenter has not been told yet, and what was said already
// (each problem is said once).
QString pendingNotice;
QStringList saidNotices;

void notice(const QString& text)
{
    if (!saidNotices.contains(text) && pendingNotice != text)
        pendingNotice = text;
}

// Whether the settings file may be read and written; otherwise the notice
// says why.  A file too large is set aside (renamed), so that the set-up
// starts afresh and nothing of it is lost.
bool settingsUsable()
{
    const QString path = SettingsPath();
    const QFileInfo file(path);
    const QString shown = QDir::toNativeSeparators(path);
    if (file.exists() && !file.isFile()) {
        notice(QStringLiteral("The set-up cannot be remembered: the settings file %1 is not a file (a folder?).")
                   .arg(shown));
        return false;
    }
    if (file.isFile() && file.size() > kMaxSettingsBytes) {
        const QString aside = path + QStringLiteral(".too-large");
        // Through the file layer; rename replaces an earlier file set aside.
        if (psi::io::Sys().rename(QFile::encodeName(path).constData(), QFile::encodeName(aside).constData()) != 0) {
            notice(QStringLiteral("The settings file %1 is larger than 1 MiB and is not read: the set-up cannot be "
                                  "remembered.")
                       .arg(shown));
            return false;
        }
        notice(QStringLiteral("The settings file %1 was larger than 1 MiB and was set aside as %2; the set-up "
                              "starts afresh.")
                   .arg(shown, QDir::toNativeSeparators(aside)));
    }
    return true;
}

// After a change: a file that could not be written is said once.
void checkWritten(QSettings& s)
{
    s.sync();
    if (s.status() != QSettings::NoError)
        notice(QStringLiteral("The set-up cannot be remembered: the settings file %1 cannot be written.")
                   .arg(QDir::toNativeSeparators(SettingsPath())));
}

} // namespace

QString SettingsPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/psi3/psi3.conf");
}

QString TakeSettingsNotice()
{
    QString text;
    text.swap(pendingNotice);
    if (!text.isEmpty())
        saidNotices.append(text);
    return text;
}

QString ScreenKey(const QScreen* screen)
{
    if (!screen)
        return QStringLiteral("unknown");
    return QStringLiteral("%1 %2x%3").arg(screen->name()).arg(screen->size().width()).arg(screen->size().height());
}

LabSetup LoadLabSetup(const QString& screenKey)
{
    if (!settingsUsable())
        return {};
    QSettings s(QStringLiteral("psi3"), QStringLiteral("psi3"));
    s.beginGroup(setupGroup(screenKey));
    return {storedLength(s, QStringLiteral("screen_width_mm")), storedLength(s, QStringLiteral("viewing_distance_cm"))};
}

void SaveLabSetup(const QString& screenKey, const LabSetup& setup)
{
    if (!settingsUsable())
        return;
    QSettings s(QStringLiteral("psi3"), QStringLiteral("psi3"));
    s.beginGroup(setupGroup(screenKey));
    for (const auto& [key, value] : {std::pair{QStringLiteral("screen_width_mm"), setup.screenWidthMm},
                                     std::pair{QStringLiteral("viewing_distance_cm"), setup.viewingDistanceCm}}) {
        if (value > 0)
            s.setValue(key, QLocale::c().toString(value, 'g', QLocale::FloatingPointShortest));
        else
            s.remove(key);
    }
    checkWritten(s);
}

QString LastResultsFolder()
{
    if (!settingsUsable())
        return {};
    return QSettings(QStringLiteral("psi3"), QStringLiteral("psi3")).value(QStringLiteral("results/last_folder")).toString();
}

void RememberResultsFolder(const QString& folder)
{
    if (!settingsUsable())
        return;
    QSettings s(QStringLiteral("psi3"), QStringLiteral("psi3"));
    s.setValue(QStringLiteral("results/last_folder"), folder);
    checkWritten(s);
}

namespace {

QString savedResultsKey(const QString& dataPath)
{
    // One key per file: no '/' (a group separator) in it.
    return QStringLiteral("saved_results/") + QString::fromLatin1(QUrl::toPercentEncoding(dataPath));
}

} // namespace

bool RememberSavedResults(const QString& dataPath, const QString& resultsPath)
{
    if (!settingsUsable())
        return false;
    QSettings s(QStringLiteral("psi3"), QStringLiteral("psi3"));
    s.setValue(savedResultsKey(dataPath), resultsPath);
    checkWritten(s);
    return s.status() == QSettings::NoError;
}

QString SavedResultsOf(const QString& dataPath)
{
    if (!settingsUsable())
        return {};
    return QSettings(QStringLiteral("psi3"), QStringLiteral("psi3")).value(savedResultsKey(dataPath)).toString();
}

void ForgetSavedResults(const QString& dataPath)
{
    if (!settingsUsable())
        return;
    QSettings s(QStringLiteral("psi3"), QStringLiteral("psi3"));
    if (!s.contains(savedResultsKey(dataPath)))
        return;
    s.remove(savedResultsKey(dataPath));
    checkWritten(s);
}

ProcedureFileChoice LoadProcedureFileChoice()
{
    if (!settingsUsable())
        return {};
    const QSettings s(QStringLiteral("psi3"), QStringLiteral("psi3"));
    return {s.value(QStringLiteral("procedure/path")).toString(), s.value(QStringLiteral("procedure/sha256")).toString()};
}

void SaveProcedureFileChoice(const ProcedureFileChoice& choice)
{
    if (!settingsUsable())
        return;
    QSettings s(QStringLiteral("psi3"), QStringLiteral("psi3"));
    if (choice.path.isEmpty()) {
        s.remove(QStringLiteral("procedure"));
    } else {
        s.setValue(QStringLiteral("procedure/path"), choice.path);
        s.setValue(QStringLiteral("procedure/sha256"), choice.sha256);
    }
    checkWritten(s);
}

std::optional<double> ParseLength(const QString& text, double min, double max)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return 0.0;
    // The locale first, as its users write numbers: in German "1.200" is
    // twelve hundred and "57,5" a half more than 57; only what the locale
    // cannot read is read as a plain decimal ("57.5" in German), without
    // group separators.  The range then refuses what is still wrong (a
    // width of 1.2 mm).
    const QLocale locale;
    QLocale c = QLocale::c();
    c.setNumberOptions(QLocale::RejectGroupSeparator);
    bool ok = false;
    double v = locale.toDouble(t, &ok);
    if (!ok)
        v = c.toDouble(t, &ok);
    if (!ok || !std::isfinite(v) || v < min || v > max)
        return std::nullopt;
    return v;
}

} // namespace psi

#pragma once
// What the program remembers between starts (QSettings): the lab's set-up
// per screen (its width when the system reports nonsense, and the viewing
// distance), the folder the results were last saved in and the procedure
// file chosen in the main window (its path and SHA-256).  Never the
// participant or the session: who took part is not kept on the machine
// (but for the results file of a session that could not be marked
// complete, which is in the data folder's names too, until it is marked).
#include <QString>

#include <optional>

class QScreen;

namespace psi {

// A screen as the settings know it: its name and size in pixels (a screen
// replaced by another of the same name but another size is another set-up).
QString ScreenKey(const QScreen* screen);

// Values as the experimenter last gave them, 0 when never.
struct LabSetup {
    double screenWidthMm = 0;
    double viewingDistanceCm = 0;
};
LabSetup LoadLabSetup(const QString& screenKey);
void SaveLabSetup(const QString& screenKey, const LabSetup& setup);

// ~/.config/psi3/psi3.conf (under $XDG_CONFIG_HOME when it is set).  One
// that is not a file, cannot be written or is larger than 1 MiB is not
// used (a large one is renamed to psi3.conf.too-large and a new one begun).
QString SettingsPath();
// What the experimenter should be told about the settings file (each
// problem once); empty when there is nothing new to say.
QString TakeSettingsNotice();

QString LastResultsFolder();  // empty when never
void RememberResultsFolder(const QString& folder);

// The results file of a session whose results were saved but which could
// not be marked complete (a full disk), by its trial data file, until the
// next start marks it.  Remember returns whether it could be remembered.
bool RememberSavedResults(const QString& dataPath, const QString& resultsPath);
QString SavedResultsOf(const QString& dataPath);  // empty when none
void ForgetSavedResults(const QString& dataPath);

// The procedure file chosen in the main window: its path and the SHA-256
// of its procedure (ProcedureSha256) when it was chosen; an empty path is
// the built-in default (also when never chosen).
struct ProcedureFileChoice {
    QString path;
    QString sha256;
};
ProcedureFileChoice LoadProcedureFileChoice();
void SaveProcedureFileChoice(const ProcedureFileChoice& choice);

// A length typed by the experimenter, read as a person writes it in the
// locale ("57,5" and "1.200" in German, "1,200" in English: the locale's
// group separators where they belong), else as a plain decimal with a full
// stop ("57.5" anywhere): 0 for an empty field, nullopt for anything that
// is not a number from `min` to `max`.
std::optional<double> ParseLength(const QString& text, double min, double max);

} // namespace psi

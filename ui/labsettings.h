#pragma once
// What the program remembers between starts (QSettings): the lab's set-up
// per screen (its width when the system reports nonsense, and the viewing
// distance) and the folder the results were last saved in.  Never the
// participant or the session: who took part is not kept on the machine.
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

QString LastResultsFolder();  // empty when never
void RememberResultsFolder(const QString& folder);

// A length typed by the experimenter, in the locale's notation or with a
// full stop: 0 for an empty field, nullopt for anything that is not a
// number in (0, max].
std::optional<double> ParseLength(const QString& text, double max);

} // namespace psi

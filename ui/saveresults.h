#pragma once
// The results file: the 40 trial records of each series as text.
//
// FormatResultsFile builds the whole file in memory (87 lines, CR LF after
// each, right-aligned columns of 10 characters).  WriteResultsFile puts it on
// disk only as a whole: it writes a temporary file next to the target and
// renames it over the target, so an existing file is replaced only by a
// complete new one.  It refuses names of folders, devices and pipes.
// WriteFileSafely is that write for any file (the tools' plots use it too).
// SaveResults is the loop at the end of the experiment: the file chooser
// names the file, a failed write is reported and the chooser is offered
// again, and the results are dropped only when the experimenter confirms it.
#include "engine/final.h"
#include "io/safewrite.h"
#include "engine/tpsi.h"

#include <QByteArray>
#include <QLocale>
#include <QString>

#include <optional>

namespace psi {

// s preceded by as many spaces as make it `width` characters; a longer
// string is returned unchanged.
QString PadLeft(const QString& s, int width);

// The whole results file (87 lines, CR LF after each) for the 40 records of
// each series.  The comparison lengths are written with three decimals and
// the locale's decimal separator (a full stop if the locale's separator is
// not a single ASCII character, so that the columns stay single bytes).
QByteArray FormatResultsFile(SeriesRecords series1, SeriesRecords series2, const QLocale& locale,
                             const Design& design = DefaultDesign());

// The safe write (safewrite.h) with Qt's strings.
WriteOutcome WriteFileSafely(const QString& path, const QByteArray& content, QString* reason);

// Safe write: refuses existing targets that are not regular files (a link is
// followed to its target), writes with WriteFileSafely; on failure returns
// false and fills *error with a message naming the file and the system's
// reason.  No extension is added; an existing regular file is replaced.
bool WriteResultsFile(const QString& path, const QByteArray& content, QString* error);

// Where file names come from: a real QFileDialog in the program, a fake
// in tests.  `suggested` is the folder and name the dialog opens with.
class FileChooser {
public:
    virtual ~FileChooser() = default;
    virtual std::optional<QString> chooseSaveFileName(const QString& suggested) = 0;  // nullopt = cancelled
    // An existing file to read, from the dialog opened in `folder` showing
    // the files `filter` names ("Procedures (*.json)").  A chooser made
    // only for saving cancels.
    virtual std::optional<QString> chooseOpenFileName(const QString& folder, const QString& filter)
    {
        (void)folder;
        (void)filter;
        return std::nullopt;
    }
};

// The name the save dialog suggests: participant, session and start time,
// e.g. P01-2-20261215-1430.txt (from 2026-12-15T14:30:12.123+01:00); a
// missing label is left out, and without either the name begins with
// "results".
QString SuggestedResultsName(const QString& participant, const QString& session, const QString& startedIso);

// Messages to the experimenter: a real QMessageBox in the program, a
// recorder in tests.
class UserPrompt {
public:
    virtual ~UserPrompt() = default;
    virtual void showError(const QString& message) = 0;
    virtual bool confirmDiscard(const QString& question) = 0;  // true = discard
};

// The question asked when the save dialog is cancelled.
inline constexpr const char* kDiscardQuestion = "The results have not been saved. Discard them?";

// The save loop at the end of the experiment: dialog, write, on failure show
// the error and offer the dialog again; on cancel ask once whether to discard
// ("No" offers the dialog again).  Returns true when saved, false when the
// experimenter confirmed discarding.
// `discardQuestion` replaces kDiscardQuestion when more goes with the results.
// The dialog opens at `suggested`; *savedPath receives the file written.
bool SaveResults(FileChooser& chooser, UserPrompt& prompt, SeriesRecords series1,
                 SeriesRecords series2, const QLocale& locale,
                 const QString& discardQuestion = QString::fromLatin1(kDiscardQuestion),
                 const QString& suggested = QString(), QString* savedPath = nullptr,
                 const Design& design = DefaultDesign());

} // namespace psi

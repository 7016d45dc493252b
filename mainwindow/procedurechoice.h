#pragma once
// The procedure the main window runs: a file read and checked as the
// window runs it, and the choice remembered between starts (the file's
// path and its procedure's SHA-256, ui/labsettings.h).  At a start the
// remembered file is read again; what the window then shows is what "GO"
// runs, and whatever differs from last time is said.
#include "formats/procedure.h"

#include <QString>

namespace psi {

// The procedure in `path`, refused as ProcedureError with the message the
// experimenter reads ("FILE: /pointer: reason") when the file cannot be
// read, is not a procedure, or sets what this version's session does not
// run (ProcedureNotRunnable).
Procedure ReadRunnableProcedure(const QString& path);

struct ProcedureChoice {
    Procedure procedure;  // the built-in default when `path` is empty
    QString path;         // the file it was read from
};

// The choice remembered last time, read again.  A file gone, unreadable or
// refused gives the default, and a file whose procedure changed since is
// used as it is now; *notice then says which and why, else it is left
// empty.  Nothing is remembered anew: the caller does that once the notice
// was said.
ProcedureChoice ReopenRememberedProcedure(QString* notice);
// Remembers `choice` with its procedure's hash (the default forgets any
// file).
void RememberProcedure(const ProcedureChoice& choice);

} // namespace psi

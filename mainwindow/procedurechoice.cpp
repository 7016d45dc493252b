/*
 * Loads a procedure file only if it can be run, and carries the choice of file from one program
 * start to the next. Saving stores the path with a hash of the procedure; reopening reads the file
 * afresh and compares hashes, so a change in between is noticed. Loading fails by exception, which
 * reopening turns into a notice and an empty choice.
 */
#include "mainwindow/procedurechoice.h"

#include "session/session.h"
#include "formats/text.h"
#include "ui/dialogs.h"
#include "ui/labsettings.h"

#include <QDir>
#include <QFile>

namespace psi {

Procedure ReadRunnableProcedure(const QString& path)
{
    const std::string file = QFile::encodeName(path).toStdString();
    Procedure p = ReadProcedureFile(file);
    // A file can be read without error and still hold a procedure that cannot run, so this second
    // check rejects it before a caller gets it.
    if (const auto problem = ProcedureNotRunnable(p))
        throw ProcedureError(Printable(file) + ": " + *problem);
    return p;
}

ProcedureChoice ReopenRememberedProcedure(QString* notice)
{
    // Cleared first, so an empty notice on return means that no file was remembered or that it
    // loaded unchanged.
    notice->clear();
    const ProcedureFileChoice remembered = LoadProcedureFileChoice();
    if (remembered.path.isEmpty())
        return {};
    ProcedureChoice choice{{}, remembered.path};
    try {
        choice.procedure = ReadRunnableProcedure(remembered.path);
    } catch (const std::exception& e) {
        // Whatever stops it loading, the program starts with the default.
        // Still remembered: a file on a drive that is not mounted yet is
        // used again at the next start.
        *notice = QStringLiteral("The procedure file chosen last time cannot be used: %1\n\nThe built-in default "
                                 "procedure is used instead. Choose a procedure with \"Procedure...\", or go back "
                                 "to the default for good with \"Default\".")
                      .arg(printable(QString::fromLocal8Bit(e.what())));
        return {};
    }
    const QString sha256 = QString::fromStdString(ProcedureSha256(choice.procedure));
    // The stored hash is not updated here, so the notice returns at each start until the choice is
    // saved again or the old content is back.
    if (sha256 != remembered.sha256) {
        *notice = QStringLiteral("The procedure file %1 chosen last time has changed since; it is used as it is "
                                 "now: %2")
                      .arg(printable(QDir::toNativeSeparators(remembered.path)),
                           printable(QString::fromStdString(choice.procedure.name)));
    }
    return choice;
}

void RememberProcedure(const ProcedureChoice& choice)
{
    // An empty path stands for the built-in default; the empty record saved for it makes the next
    // reopening return early.
    if (choice.path.isEmpty())
        SaveProcedureFileChoice({});
    else
        SaveProcedureFileChoice({choice.path, QString::fromStdString(ProcedureSha256(choice.procedure))});
}

} // namespace psi

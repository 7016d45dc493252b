#include "resultsfile.h"

#include "model.h"
#include "resultsformat.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace psi {

namespace {

// The locale's decimal separator if it is one plain ASCII character; the
// file is single-byte text in fixed columns.
char decimalSeparator(const QLocale& locale)
{
    const QString dp = locale.decimalPoint();
    return dp.size() == 1 && dp[0].unicode() < 0x7f ? static_cast<char>(dp[0].unicode()) : '.';
}

QString displayName(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

QString writeFailure(const QString& path, const QString& reason)
{
    return QStringLiteral("The results could not be saved to \"%1\": %2")
        .arg(displayName(path), reason);
}

QString systemReason(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

// What a non-regular file is, for the message that refuses it.
QString kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    if (S_ISFIFO(mode))
        return QStringLiteral("a pipe");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("a special file");
}

} // namespace

QString PadLeft(const QString& s, int width)
{
    if (s.size() >= width)
        return s;
    return QString(width - s.size(), QLatin1Char(' ')) + s;
}

QByteArray FormatResultsFile(SeriesRecords series1, SeriesRecords series2, const QLocale& locale)
{
    return QByteArray::fromStdString(FormatResultsText(series1, series2, decimalSeparator(locale)));
}

bool WriteResultsFile(const QString& path, const QByteArray& content, QString* error)
{
    auto fail = [&](const QString& message) {
        if (error)
            *error = message;
        return false;
    };
    if (path.isEmpty())
        return fail(QStringLiteral("The results could not be saved: no file name was given."));

    // Only regular files are written.  Writing a temporary file and renaming
    // it over a device or pipe would replace the node itself (the program may
    // run with the rights to do so).  stat follows links, so a link is judged
    // by its target; QSaveFile then writes the target, the link stays.
    struct stat st {};
    const QByteArray native = QFile::encodeName(path);
    if (::stat(native.constData(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            return fail(QStringLiteral("The results cannot be saved as \"%1\": it is %2, not a "
                                       "regular file. Please choose another name.")
                            .arg(displayName(path), kindOf(st.st_mode)));
    } else if (errno != ENOENT) {
        return fail(writeFailure(path, systemReason(errno)));
    }

    // Written to a temporary file in the same folder and renamed over the
    // target by commit(): the target is either the old file or the complete
    // new one.  No direct-write fallback, which could leave half a file.
    QSaveFile file(path);
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return fail(writeFailure(path, file.errorString()));
    // A short write sets no error; writing the rest then fails with the
    // system's reason (disk full, file too large).
    qint64 done = 0;
    while (done < content.size()) {
        const qint64 n = file.write(content.constData() + done, content.size() - done);
        if (n <= 0)
            break;
        done += n;
    }
    if (done != content.size()) {
        QString reason = file.errorString();
        if (reason.isEmpty() || file.error() == QFileDevice::NoError)
            reason = QStringLiteral("the file could not be written completely");
        file.cancelWriting();  // the destructor removes the temporary file
        return fail(writeFailure(path, reason));
    }
    if (!file.commit())
        return fail(writeFailure(path, file.errorString()));
    return true;
}

bool SaveResults(FileChooser& chooser, UserPrompt& prompt, SeriesRecords series1,
                 SeriesRecords series2, const QLocale& locale, const QString& discardQuestion)
{
    const QByteArray content = FormatResultsFile(series1, series2, locale);
    for (;;) {
        const std::optional<QString> name = chooser.chooseSaveFileName();
        if (!name) {
            // The records exist nowhere else: dropping them needs a yes.
            if (prompt.confirmDiscard(discardQuestion))
                return false;
            continue;
        }
        QString error;
        if (WriteResultsFile(*name, content, &error))
            return true;
        prompt.showError(error);
    }
}

} // namespace psi

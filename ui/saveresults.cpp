/*
 * Turns the two series' records into the bytes of the results file, and gets them onto disk under
 * a name the experimenter picks. SaveResults formats once, then loops between the chooser, the
 * write and the prompt until a write succeeds or discarding is confirmed. The write functions here
 * only convert Qt strings and bytes for the std::string overloads of the same name, and bring
 * their message back as a QString.
 */
#include <QStringList>
#include "ui/saveresults.h"

#include "model/model.h"
#include "formats/resultsformat.h"

#include <QFile>

#include <string>

namespace psi {

namespace {

// The locale's decimal separator if it is one plain ASCII character; the
// file is single-byte text in fixed columns.
char decimalSeparator(const QLocale& locale)
{
    // A German locale gives ','; U+066B, the Arabic separator, is beyond the bound and gives '.'.
    const QString dp = locale.decimalPoint();
    return dp.size() == 1 && dp[0].unicode() < 0x7f ? static_cast<char>(dp[0].unicode()) : '.';
}

} // namespace

QString PadLeft(const QString& s, int width)
{
    if (s.size() >= width)
        return s;
    return QString(width - s.size(), QLatin1Char(' ')) + s;
}

QByteArray FormatResultsFile(SeriesRecords series1, SeriesRecords series2, const QLocale& locale,
                             const Design& design)
{
    return QByteArray::fromStdString(FormatResultsText(series1, series2, decimalSeparator(locale), design));
}

bool WriteResultsFile(const QString& path, const QByteArray& content, QString* error)
{
    // The overload is chosen by the argument types. The view does not own its bytes, so `content`
    // must outlive the call.
    std::string message;
    if (psi::WriteResultsFile(QFile::encodeName(path).toStdString(),
                              std::string_view(content.constData(), std::size_t(content.size())), &message))
        return true;
    if (error)
        *error = QString::fromLocal8Bit(message.c_str());
    return false;
}

WriteOutcome WriteFileSafely(const QString& path, const QByteArray& content, QString* reason)
{
    std::string why;
    const WriteOutcome outcome = psi::WriteFileSafely(
        QFile::encodeName(path).toStdString(), std::string_view(content.constData(), std::size_t(content.size())),
        &why);
    // Set whatever the outcome, so text the caller had in *reason is replaced even after a
    // success.
    if (reason)
        *reason = QString::fromLocal8Bit(why.c_str());
    return outcome;
}

QString SuggestedResultsName(const QString& participant, const QString& session, const QString& startedIso)
{
    QStringList parts;
    for (const QString& label : {participant, session})
        if (!label.isEmpty())
            parts << label;
    // With no labels and no usable start time the name is plain "results.txt".
    if (parts.isEmpty())
        parts << QStringLiteral("results");
    // 2026-12-15T14:30:12.123+01:00 -> 20261215-1430
    if (startedIso.size() >= 16 && startedIso[10] == QLatin1Char('T'))
        parts << startedIso.left(10).remove(QLatin1Char('-')) + QLatin1Char('-')
                     + startedIso.mid(11, 5).remove(QLatin1Char(':'));
    return parts.join(QLatin1Char('-')) + QStringLiteral(".txt");
}

bool SaveResults(FileChooser& chooser, UserPrompt& prompt, SeriesRecords series1,
                 SeriesRecords series2, const QLocale& locale, const QString& discardQuestion,
                 const QString& suggested, QString* savedPath, const Design& design)
{
    // Built before the loop, so every retry writes the same bytes.
    const QByteArray content = FormatResultsFile(series1, series2, locale, design);
    QString offered = suggested;
    for (;;) {
        const std::optional<QString> name = chooser.chooseSaveFileName(offered);
        if (!name) {
            // The records exist nowhere else: dropping them needs a yes.
            if (prompt.confirmDiscard(discardQuestion))
                return false;
            // `offered` is unchanged here: the dialog reopens at the suggestion, or at the last
            // name whose write failed.
            continue;
        }
        QString error;
        if (WriteResultsFile(*name, content, &error)) {
            if (savedPath)
                *savedPath = *name;
            return true;
        }
        prompt.showError(error);
        offered = *name;  // the dialog comes back where it was
    }
}

} // namespace psi

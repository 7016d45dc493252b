// psi3-analyze's pictures drawn with the windows' own drawing code.
#include "pictures/pictures.h"

#include "bids/bids.h"
#include "formats/text.h"
#include "io/safewrite.h"
#include "render/canvas.h"
#include "render/plots.h"
#include "render/report.h"

#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLocale>
#include <QPainter>

#include <clocale>
#include <cstdlib>
#include <unistd.h>

namespace psi {

namespace {

// Qt draws text only with a QGuiApplication.  It is given only the
// program's name: the tool's own arguments are not Qt's, and Qt would take
// "-platform" and the like for its own options (and abort on them).
// Its start-up looks for a sandbox marker in the user's runtime folder, and
// when XDG_RUNTIME_DIR is not set it warns and creates /tmp/runtime-<user>.
// The picture needs no runtime folder: for that look-up Qt is shown an empty
// one of this process's own, removed again at once.  The offscreen platform
// needs no screen.  Qt also sets the C library's locale from the
// environment; it is set back to "C", which the tool runs in without --plot,
// so that whatever the C library reads or writes for machines keeps its '.'
// and the messages are the same with and without --plot (the summary's
// text takes its decimal mark from QLocale, which does not depend on it).
std::unique_ptr<QGuiApplication> startOffscreenGui(char* program)
{
    // QGuiApplication keeps references to both for its lifetime.
    static int argc = 1;
    static char* argv[] = {program, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    std::string runtime;
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        const QByteArray tmp = qgetenv("TMPDIR");
        runtime = (tmp.isEmpty() ? std::string("/tmp") : tmp.toStdString()) + "/psi3-analyze-XXXXXX";
        if (::mkdtemp(runtime.data()))
            ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        else
            runtime.clear();
    }
    auto app = std::make_unique<QGuiApplication>(argc, argv);
    std::setlocale(LC_ALL, "C");
    if (!runtime.empty()) {
        ::unsetenv("XDG_RUNTIME_DIR");
        ::rmdir(runtime.c_str());
    }
    return app;
}

// The summary plot as the window shows it: the plot area of a window with an
// 800 x 574 client area, and the axis-end labels below it.
QByteArray plotPng(const FinishedRun& run, const TFinalEstimates& est)
{
    const QRect plotRect(20, 20, 459, 344);
    Canvas page(QSize(plotRect.right() + 60, plotRect.bottom() + 80));
    Canvas plot(plotRect.size());
    const QString unit = QString::fromLatin1(LengthUnitWord(run.procedure));
    DrawSummaryPlot(plot, est, QLocale(), static_cast<int>(run.procedure.standard), unit);
    DrawAxisEndLabels(page, plotRect, QLocale(), run.design(), unit);
    if (run.unfinished()) {
        // Below the axis-end labels, where a finished run's plot is blank.
        page.setFontSize(10);
        page.setFontColor(Qt::black);
        page.textOut(plotRect.left(), plotRect.bottom() + 60, QString::fromStdString(run.unfinishedLabel()));
    }
    QImage image = page.image();
    QPainter(&image).drawImage(plotRect.topLeft(), plot.image());
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// "PATH" in quotes, as the messages name a file.
std::string Quoted(const std::string& path)
{
    std::string out(1, '"');
    out += Printable(path);
    out += '"';
    return out;
}

// Writes `content` as a whole; on failure "cannot write the WHAT to
// "PATH": reason".  The name goes through Qt's file name codec, as the
// program's own saves do.
std::optional<std::string> writeWhole(const std::string& path, const QByteArray& content, const char* what)
{
    std::string reason;
    const WriteOutcome outcome =
        WriteFileSafely(QFile::encodeName(QFile::decodeName(path.c_str())).toStdString(),
                        std::string_view(content.constData(), std::size_t(content.size())), &reason, Links::Refuse);
    if (outcome == WriteOutcome::Written)
        return std::nullopt;
    if (outcome == WriteOutcome::Link)
        return Quoted(path) + " is " + reason;
    return std::string("cannot write the ") + what + " to \"" + Printable(path) + "\": "
           + QString::fromLocal8Bit(reason.c_str()).toLocal8Bit().toStdString()
           + (outcome == WriteOutcome::NotRegularFile ? ", not a regular file" : "");
}

// A run as the report shows it.
ReportRun reportRunOf(const FinishedRun& run, const RunAnalysis& a)
{
    ReportRun r;
    r.file = run.path;
    r.series1 = run.series1;
    r.series2 = run.series2;
    r.design = run.design();
    r.standardPx = static_cast<int>(run.procedure.standard);
    r.inArcmin = run.procedure.unit == Procedure::Unit::Arcmin;
    r.unfinished = run.unfinishedLabel();
    r.est = a.est;
    r.spread = a.spread;
    r.band = PosteriorAnswerBand(a.jointPost, 0.95, r.design);
    r.meanSigma = MeanSigmaPosterior(a.jointPost, r.design);
    r.series = {a.series[0].spread, a.series[1].spread};
    r.running = {RunningSpread(r.design, run.series1, a.spread.level),
                 RunningSpread(r.design, run.series2, a.spread.level)};
    r.fit = a.fit;
    // What the page header shows besides the file name.
    r.participant = run.recorded.participant;
    r.session = run.recorded.session;
    r.started = run.recorded.started;
    r.procedure = run.recorded.procedure;
    r.procedureSha256 = run.recorded.procedureSha256;
    r.model = ModelText(r.design);
    r.geometry = run.recorded.geometry;
    r.noArcmin = run.recorded.noArcmin;
    return r;
}

// The runs' labels as a BIDS export of them would give: only a finished
// run of trial data with a participant is exported, so only those have one.
void labelRuns(std::vector<ReportRun>& runs)
{
    std::vector<bids::RunKey> keys;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < runs.size(); ++i)
        if (!runs[i].participant.empty() && !runs[i].started.empty() && runs[i].unfinished.empty()) {
            keys.push_back({runs[i].participant, runs[i].session, runs[i].started, runs[i].file});
            which.push_back(i);
        }
    const std::vector<std::string> labels = bids::RunLabels(keys);
    for (std::size_t n = 0; n < which.size(); ++n)
        runs[which[n]].runLabel = labels[n];
}

// Qt writes the time of writing into the PDF's information dictionary,
// "/CreationDate (D:...)", as long as its time zone needs.  It is cut out,
// and the byte offsets behind it (the cross-reference table's entries and
// startxref) move back by as many bytes.  A PDF not laid out as Qt writes
// it is returned as it is.
QByteArray withoutCreationDate(const QByteArray& pdf)
{
    const qsizetype at = pdf.indexOf("/CreationDate (");
    const qsizetype end = at < 0 ? -1 : pdf.indexOf(')', at);
    const qsizetype xref = pdf.lastIndexOf("\nxref\n");
    if (at < 0 || end < 0 || xref < end)
        return pdf;
    const qsizetype cut = end + 1 - at;
    QByteArray head = pdf.left(xref + 1);
    head.remove(at, cut);
    // "xref", "0 N", N entries "OOOOOOOOOO GGGGG n ", the trailer,
    // "startxref", its offset, "%%EOF".
    QList<QByteArray> lines = pdf.mid(xref + 1).split('\n');
    bool startxref = false;
    for (QByteArray& line : lines) {
        if (startxref) {
            const bool space = line.endsWith(' ');
            line = QByteArray::number(line.trimmed().toLongLong() - cut) + (space ? " " : "");
            startxref = false;
        } else if (line == "startxref") {
            startxref = true;
        } else if (line.size() == 19 && line.endsWith(" n ")) {
            const qlonglong offset = line.left(10).toLongLong();
            if (offset > at)
                line.replace(0, 10, QByteArray::number(offset - cut).rightJustified(10, '0'));
        }
    }
    return head + lines.join('\n');
}

} // namespace

struct Pictures::State {
    std::unique_ptr<QGuiApplication> app;
    std::vector<ReportRun> reportRuns;
};

std::vector<std::string> SummaryPlotText(const TFinalEstimates& est, int standardPx, const char* unit)
{
    std::vector<std::string> out;
    for (const QString& line : SummaryTextLines(est, QLocale(), standardPx, QString::fromLatin1(unit)))
        out.push_back(line.toLocal8Bit().toStdString());
    return out;
}

bool Pictures::Available()
{
    return true;
}

Pictures::Pictures(char* program) : state_(std::make_unique<State>())
{
    state_->app = startOffscreenGui(program);
}

Pictures::~Pictures() = default;

std::optional<std::string> Pictures::writePlot(const std::string& path, const FinishedRun& run,
                                              const TFinalEstimates& est)
{
    return writeWhole(path, plotPng(run, est), "plot");
}

void Pictures::addReportRun(const FinishedRun& run, const RunAnalysis& a)
{
    state_->reportRuns.push_back(reportRunOf(run, a));
}

bool Pictures::hasReportRuns() const
{
    return !state_->reportRuns.empty();
}

std::optional<std::string> Pictures::writeReport(const std::string& path)
{
    labelRuns(state_->reportRuns);
    return writeWhole(path, ReportPdf(state_->reportRuns, QLocale()), "report");
}

std::string Pictures::runReport(const FinishedRun& run, const RunAnalysis& a, const std::string& label)
{
    ReportRun r = reportRunOf(run, a);
    r.runLabel = label;
    const QByteArray pdf = withoutCreationDate(ReportPdf({r}, QLocale::c()));
    return std::string(pdf.constData(), std::size_t(pdf.size()));
}

} // namespace psi

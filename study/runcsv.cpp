/*
 * Writes the runs of a study as comma-separated text, one row a run, and reads such files back
 * into one summary table. RunCsvHeader and RunCsvRow need the same `withTrials`, or columns and
 * fields disagree. Reading takes each file through CsvLines, which bounds its lines and its size,
 * then checks the header and compares each row with what earlier rows and files settled: the
 * layout, the observer, the level and the seeds seen. A failed check ends the whole reading with a
 * StudyError and no table; a last line without its line end is merely left out, with a note.
 */
#include "study/runcsv.h"

#include "formats/text.h"
#include "io/fd.h"
#include "io/sys.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/stat.h>

namespace psi {

// SummarizeRunCsv takes fields by position, so a change of order or number here must be matched in
// RunCsvRow, in kCsvFields and in the indexes used there. Counted from 0, Lapse is field 8, Level
// field 9 and EstMean_sd field 10.
const char* const kRunCsvHeader =
    "seed,TrueMean,TrueSigma,TrueCrtrn,EstMean,EstSigma,EstJND,EstCrtrn,Lapse,Level,"
    "EstMean_sd,EstMean_lo,EstMean_hi,EstSigma_sd,EstSigma_lo,EstSigma_hi,"
    "EstJND_sd,EstJND_lo,EstJND_hi,EstCrtrn_sd,EstCrtrn_lo,EstCrtrn_hi";

namespace {

// Both optional parts begin with a comma because they are appended directly to the names before
// them. The reader recognises them by the substrings "_edge" and "Trials".
const char* const kEdgeColumns = ",EstMean_edge,EstSigma_edge,EstJND_edge,EstCrtrn_edge";
const char* const kTrialsColumn = ",Trials";

} // namespace

// Gives 26 columns, or 27 with the trials. The bare 22 of kRunCsvHeader are still accepted on
// reading but not produced here.
std::string RunCsvHeader(bool withTrials)
{
    return std::string(kRunCsvHeader) + kEdgeColumns + (withTrials ? kTrialsColumn : "");
}

// The lapse follows the four estimates, as in the header, although it belongs to the observer. The
// result carries no line end, and a file needs one after each row: the reader leaves out a last
// row without it.
std::string RunCsvRow(const Observer& obs, double level, const RunRow& row, bool withTrials)
{
    std::string line = std::to_string(row.seed);
    for (const Real v : {obs.mean, obs.sigma, obs.crtrn, row.est[0], row.est[1], row.est[2], row.est[3], obs.lapse})
        line += ',' + CsvReal(v);
    line += ',' + LevelText(level);
    for (int c = 0; c < 4; ++c)
        for (const Real v : {row.sd[c], row.lo[c], row.hi[c]})
            line += ',' + CsvReal(v);
    for (int c = 0; c < 4; ++c)
        line += row.edge[c] ? ",1" : ",0";
    if (withTrials)
        line += ',' + std::to_string(row.trials);
    return line;
}

namespace {

// The columns of kRunCsvHeader: the seed, 8 values, the level, then sd, lo and hi of 4 estimates,
// so 1 + 8 + 1 + 12.
constexpr std::size_t kCsvFields = 22;

// The limits of a per-run CSV: a row has at most about 230 bytes, and
// 256 MiB hold well over a million runs (a larger study is split over
// several files).  Anything beyond them is not a per-run CSV, and is refused
// before it is read whole.
constexpr std::size_t kMaxCsvLine = 1024;
constexpr std::uint64_t kMaxCsvBytes = 256ull << 20;

// Does not return, so a caller may use an optional's value right after the check that refuses an
// empty one.
[[noreturn]] void refuse(const std::string& message)
{
    throw StudyError(2, message);
}

// Reads a file line by line, refusing lines and files beyond the limits.
class CsvLines {
public:
    // Borrows the descriptor: the caller keeps it open while lines are read, and closes it.
    CsvLines(int fd, std::string name) : fd_(fd), name_(std::move(name)), buffer_(std::size_t(1) << 16) {}

    // The next line without its line end; false at the end of the file or
    // after a last line without its line end (`torn` is then true).  Lines
    // longer than `maxLine` (without the line end) are refused with `what`.
    bool next(std::string& line, std::size_t maxLine, const std::string& what, bool& torn)
    {
        line.clear();
        torn = false;
        for (;;) {
            const int ch = get();
            if (ch < 0) {
                torn = !line.empty();
                return false;
            }
            // Line ends count too. Each file has its own CsvLines, so the limit holds per file:
            // 256 * 1048576 = 268435456 bytes pass, one more is refused.
            if (++bytes_ > kMaxCsvBytes)
                refuse(name_ + ": more than " + std::to_string(kMaxCsvBytes) + " bytes, too large for a per-run CSV");
            if (ch == '\n') {
                ++number_;
                return true;
            }
            // Tested before the byte is added, so a line of exactly `maxLine` bytes passes, and a
            // file without line ends cannot grow the string further. This line is not counted yet,
            // hence the + 1.
            if (line.size() >= maxLine)
                refuse(name_ + ":" + std::to_string(number_ + 1) + ": " + what);
            line += static_cast<char>(ch);
        }
    }
    std::size_t number() const { return number_; }  // lines read so far

private:
    // The next byte, or -1 at the end of the file.
    int get()
    {
        // Both are 0 at first, so the first call fills the buffer.
        if (at_ == filled_) {
            ssize_t n;
            do
                n = io::Sys().read(fd_, buffer_.data(), buffer_.size());
            while (n < 0 && errno == EINTR);
            if (n < 0)
                refuse(name_ + ": " + std::strerror(errno));
            if (n == 0)
                return -1;
            filled_ = std::size_t(n);
            at_ = 0;
        }
        // Through unsigned char, a byte 0xFF comes back as 255 and is not mistaken for the -1 that
        // means the end.
        return static_cast<unsigned char>(buffer_[at_++]);
    }

    int fd_;
    std::string name_;
    std::vector<char> buffer_;
    std::size_t at_ = 0;
    std::size_t filled_ = 0;
    std::uint64_t bytes_ = 0;
    std::size_t number_ = 0;
};

} // namespace

StudyTable SummarizeRunCsv(const std::vector<std::string>& files, const std::function<void(const std::string&)>& note)
{
    struct Seen {
        std::size_t file;
        std::size_t line;
    };
    std::vector<RunRow> rows;
    // Where each seed was first read, so that a repeated one can be reported with both places.
    std::map<std::uint64_t, Seen> where;
    Real truth[4] = {};  // mean, sigma, criterion, lapse
    double level = 0;
    bool haveTruth = false;
    // The layout of the files read: which columns follow the first ones.
    std::optional<std::string> extra;
    for (std::size_t f = 0; f < files.size(); ++f) {
        const std::string& path = files[f];
        const std::string name = Printable(path);
        struct stat st {};
        // The kind of file is checked before the open, because opening a FIFO for reading would
        // wait for a writer.
        if (io::Sys().stat(path.c_str(), &st) != 0)
            refuse(name + ": " + std::strerror(errno));
        if (!S_ISREG(st.st_mode))
            refuse(name + ": not a regular file");
        const io::UniqueFd in(io::Sys().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0));
        if (!in.valid())
            refuse(name + ": " + std::strerror(errno));
        const std::string notPerRun = std::string("not a per-run CSV of psi3-simulate --csv (the first line must be ")
                                      + RunCsvHeader(true) + ", without the last column or the last five)";
        CsvLines lines(in.get(), name);
        std::string text;
        bool torn = false;
        for (;;) {
            const bool header = lines.number() == 0;
            // The one byte more leaves room for the '\r' of a CRLF line end, which is taken off
            // below.
            const bool whole = lines.next(text, header ? RunCsvHeader(true).size() + 1 : kMaxCsvLine,
                                          header ? notPerRun : "a line longer than " + std::to_string(kMaxCsvLine)
                                                                   + " bytes, not a row of psi3-simulate --csv",
                                          torn);
            if (!whole && !torn)
                break;
            // A torn line is not counted by CsvLines, so its number is one past the lines read.
            const std::size_t number = lines.number() + (whole ? 0 : 1);
            const std::string at = name + ":" + std::to_string(number) + ": ";
            if (!text.empty() && text.back() == '\r')
                text.pop_back();
            // Even a first line cut off must be the start of the header.
            if (header && text != std::string_view(RunCsvHeader(true)).substr(0, text.size()))
                refuse(at + notPerRun);
            if (!whole) {
                note(at + "no line end, the unfinished row is left out");
                break;
            }
            if (header) {
                if (text != kRunCsvHeader && text != RunCsvHeader(false) && text != RunCsvHeader(true))
                    refuse(at + notPerRun);
                // What follows the 22 fixed columns: nothing, the edge columns, or those and
                // Trials. The first file settles it for the others.
                const std::string columns = text.substr(std::strlen(kRunCsvHeader));
                if (extra && *extra != columns)
                    refuse(at + "has other columns than the files before");
                extra = columns;
                continue;
            }
            const bool withEdge = extra->find("_edge") != std::string::npos;
            const bool withTrials = extra->find("Trials") != std::string::npos;
            const std::vector<std::string_view> split = SplitFields(text);
            const std::vector<std::string> fields(split.begin(), split.end());
            // 22, 26 or 27 fields, by the layout.
            const std::size_t expected = kCsvFields + (withEdge ? 4 : 0) + (withTrials ? 1 : 0);
            if (fields.size() != expected)
                refuse(at + "expected " + std::to_string(expected) + " fields, found " + std::to_string(fields.size()));
            RunRow row;
            const std::optional<std::uint64_t> seed = ParseCount(fields[0]);
            if (!seed)
                refuse(at + "the seed '" + Printable(fields[0]) + "' is not a whole number");
            row.seed = *seed;
            // values: the fields after the seed, but the level (field 9)
            Real values[kCsvFields - 2];
            // Skipping field 9 shifts what follows: fields 1 to 8 go to values[0] to values[7],
            // fields 10 to 21 to values[8] to values[19].
            for (std::size_t c = 1, v = 0; c < kCsvFields; ++c) {
                if (c == 9)
                    continue;
                const std::optional<long double> x = ParseReal(fields[c]);
                if (!x)
                    refuse(at + "'" + Printable(fields[c]) + "' is not a number");
                values[v++] = *x;
            }
            const std::optional<double> rowLevel = ParseLevel(fields[9]);
            if (!rowLevel)
                refuse(at + "the level '" + Printable(fields[9]) + "' is not within 0.5..0.999");
            const Real rowTruth[4] = {values[0], values[1], values[2], values[7]};
            // The first row of the first file that has one sets the observer and the level; later
            // rows must equal them exactly, as one table describes one observer.
            if (!haveTruth) {
                std::copy(rowTruth, rowTruth + 4, truth);
                level = *rowLevel;
                haveTruth = true;
            } else if (!std::equal(rowTruth, rowTruth + 4, truth))
                refuse(at + "another observer (true values " + fields[1] + ", " + fields[2] + ", " + fields[3]
                       + ", lapse " + fields[8] + ") than in the rows before");
            else if (*rowLevel != level)
                refuse(at + "another level (" + Printable(fields[9]) + ") than in the rows before");
            // Keeps flags that the file lacks apart from flags that are 0.
            row.edgeKnown = withEdge;
            for (int c = 0; withEdge && c < 4; ++c) {
                const std::string& flag = fields[kCsvFields + std::size_t(c)];
                if (flag != "0" && flag != "1")
                    refuse(at + "the edge flag '" + Printable(flag) + "' is not 0 or 1");
                row.edge[c] = flag == "1";
            }
            if (withTrials) {
                const std::string& last = fields.back();
                const std::optional<std::uint64_t> trials = ParseCount(last);
                if (!trials || *trials < 1 || *trials > std::uint64_t(2 * kMaxTrialsPerSeries))
                    refuse(at + "the trials '" + Printable(last) + "' are not a number of trials");
                row.trials = static_cast<int>(*trials);
            }
            std::copy(values + 3, values + 7, row.est);
            // For c = 1, the sigma, these are values[11], [12] and [13], which are fields 13, 14
            // and 15.
            for (int c = 0; c < 4; ++c) {
                row.sd[c] = values[8 + 3 * c];
                row.lo[c] = values[9 + 3 * c];
                row.hi[c] = values[10 + 3 * c];
            }
            // An emplace on a seed already present changes nothing, so `it` then points to the
            // earlier place.
            const auto [it, fresh] = where.emplace(row.seed, Seen{f, number});
            if (!fresh)
                refuse("seed " + fields[0] + " appears twice, in " + Printable(files[it->second.file]) + ":"
                       + std::to_string(it->second.line) + " and " + name + ":" + std::to_string(number)
                       + " (overlapping ranges of runs?)");
            rows.push_back(row);
        }
        // A file with only a torn start of the header has had its note and passes here; if no file
        // adds a row, the check below refuses.
        if (lines.number() == 0 && !torn)
            refuse(name + ": empty, not a CSV file of psi3-simulate --csv");
    }
    if (rows.empty())
        refuse("the CSV files hold no runs");
    // Seeds are unique by now, so the table receives the rows in the same order however the files
    // were listed.
    std::sort(rows.begin(), rows.end(), [](const RunRow& a, const RunRow& b) { return a.seed < b.seed; });
    const bool withTrials = extra && extra->find("Trials") != std::string::npos;
    StudyTable table(Observer{truth[0], truth[1], truth[2], truth[3]}, level, withTrials);
    for (const RunRow& row : rows)
        table.add(row);
    return table;
}

} // namespace psi

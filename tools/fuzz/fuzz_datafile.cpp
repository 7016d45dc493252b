// Fuzz target: the trial data reader and the session file reader.
//
// Every input is given to both readers.  Each must accept it or refuse it
// with a DataFileError that says why, nothing else.  What one accepts is
// written again with the program's own writers and must read back as the
// same rows or session (write, read, write gives the same text).
//
// The input also drives a generator of rows and sessions as the program
// records them (any valid numbering, stimuli, answers, times in whole
// microseconds' thousandths, screen sizes, DPI in hundredths): written with
// FormatTrialRow / FormatSessionFile, they must read back exactly equal.
#include "formats/datafile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void failed() { std::abort(); }

// Takes bytes from the input as numbers; zeros once it is used up.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint64_t take(int count)
    {
        std::uint64_t v = 0;
        for (int i = 0; i < count; ++i)
            v = (v << 8) | (pos_ < size_ ? data_[pos_++] : 0);
        return v;
    }
    std::uint64_t below(std::uint64_t n, int count = 4) { return take(count) % n; }

    // Printable ASCII without ',' (the time and version fields hold such text).
    std::string text(std::size_t min)
    {
        static constexpr std::string_view kChars =
            "0123456789:+-.TZabcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!\"#$%&'()*/;<=>?@[\\]^_`{|}~";
        std::string out;
        const std::size_t n = min + below(24, 1);
        for (std::size_t i = 0; i < n; ++i)
            out += kChars[below(kChars.size(), 1)];
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

bool sameRow(const psi::TrialRow& a, const psi::TrialRow& b)
{
    return a.answer == b.answer && a.responseMs == b.responseMs && a.standardMs == b.standardMs
           && a.comparisonMs == b.comparisonMs && a.time == b.time && a.xArcmin == b.xArcmin;
}

bool sameSession(const psi::StoredSessionInfo& a, const psi::StoredSessionInfo& b)
{
    return a.version == b.version && a.started == b.started && a.order == b.order
           && a.participant == b.participant && a.session == b.session && a.geometry == b.geometry
           && a.logicalDpi == b.logicalDpi && a.simulated == b.simulated && a.complete == b.complete;
}

std::string trialDataText(const std::vector<psi::TrialRow>& rows, bool withAngles = true, bool withStimuli = false)
{
    std::string text = std::string(withStimuli ? psi::kTrialDataHeaderWithStimuli
                                   : withAngles ? psi::kTrialDataHeader
                                                : psi::kTrialDataHeaderWithoutAngles)
        + "\n";
    for (const psi::TrialRow& r : rows)
        text += psi::FormatTrialRow(r, withAngles);
    return text;
}

psi::TrialData parseOrFail(const std::string& text)
{
    try {
        const psi::TrialData data = psi::ParseTrialData(text, "rewritten.csv");
        if (data.tornLastLine || data.completeBytes != text.size())
            failed();
        return data;
    } catch (const psi::DataFileError&) {
        failed();  // the program's own rows must read back
    }
}

psi::StoredSessionInfo parseSessionOrFail(const std::string& text)
{
    try {
        return psi::ParseSessionFile(text, "rewritten.session");
    } catch (const psi::DataFileError&) {
        failed();
    }
}

// Whatever bytes: refused with a reason, or read and written back.
void readAnyBytes(std::string_view bytes)
{
    try {
        const psi::TrialData data = psi::ParseTrialData(bytes, "fuzz.csv");
        if (data.rows.size() > std::size_t(psi::kTrials) || data.completeBytes > bytes.size())
            failed();
        for (const psi::TrialRow& r : data.rows) {
            const psi::AnsweredTrial& a = r.answer;
            if ((a.series != 1 && a.series != 2) || a.record < 1 || a.record > psi::kTrialsPerSeries || a.ix < 0
                || a.ix >= psi::kNX || a.ir < -1 || a.ir > 1 || !(r.responseMs >= 0) || !(r.standardMs >= 0)
                || !(r.comparisonMs >= 0))
                failed();
        }
        const std::string text = trialDataText(data.rows, data.withAngles, data.withStimuli);
        const psi::TrialData again = parseOrFail(text);
        if (again.rows.size() != data.rows.size()
            || trialDataText(again.rows, data.withAngles, data.withStimuli) != text)
            failed();
        for (std::size_t i = 0; i < data.rows.size(); ++i)
            if (!(again.rows[i].answer == data.rows[i].answer) || again.rows[i].time != data.rows[i].time)
                failed();
    } catch (const psi::DataFileError& e) {
        if (std::string_view(e.what()).empty())
            failed();
    }

    try {
        const psi::StoredSessionInfo info = psi::ParseSessionFile(bytes, "fuzz.session");
        const std::string text = psi::FormatSessionFile(info);
        const psi::StoredSessionInfo again = parseSessionOrFail(text);
        if (psi::FormatSessionFile(again) != text || again.version != info.version || again.started != info.started
            || !sameSession(again, info))
            failed();
    } catch (const psi::DataFileError& e) {
        if (std::string_view(e.what()).empty())
            failed();
    }
}

// Rows and a session as the program records them, from the input's bytes.
void writeAndReadBack(Bytes& in)
{
    std::vector<psi::TrialRow> rows(in.below(psi::kTrials + 1, 1));
    int records[3] = {0, 0, 0};
    psi::SeriesOrderArray order(psi::kTrials + 1);
    for (std::size_t t = 0; t < rows.size(); ++t) {
        psi::AnsweredTrial& a = rows[t].answer;
        a.trial = static_cast<int>(t) + 1;
        a.series = records[1] == psi::kTrialsPerSeries ? 2
                   : records[2] == psi::kTrialsPerSeries ? 1
                                                         : 1 + static_cast<int>(in.below(2, 1));
        a.record = ++records[a.series];
        a.ix = static_cast<int>(in.below(psi::kNX, 1));
        a.ir = static_cast<int>(in.below(3, 1)) - 1;
        rows[t].responseMs = static_cast<double>(in.below(1000000000)) / 1000.0;
        rows[t].standardMs = static_cast<double>(in.below(1000000000)) / 1000.0;
        rows[t].comparisonMs = static_cast<double>(in.below(1000000000)) / 1000.0;
        rows[t].time = in.text(1);
        if (in.below(2, 1) == 1)
            rows[t].xArcmin = static_cast<double>(in.below(100000000)) / 1000.0;
        order[t + 1] = a.series;
    }
    const std::string text = trialDataText(rows);
    const psi::TrialData back = parseOrFail(text);
    if (back.rows.size() != rows.size())
        failed();
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (!sameRow(back.rows[i], rows[i]))
            failed();

    // A whole series order: the rows' series first, then the rest.
    for (std::size_t t = rows.size() + 1; t <= std::size_t(psi::kTrials); ++t)
        order[t] = records[1] < psi::kTrialsPerSeries ? (++records[1], 1) : (++records[2], 2);
    psi::StoredSessionInfo info;
    info.version = in.text(1);
    info.started = in.text(1);
    info.order = order;
    info.geometry.widthPx = static_cast<int>(in.below(100000));
    info.geometry.heightPx = static_cast<int>(in.below(100000));
    info.geometry.widthMm = static_cast<double>(in.below(10000000)) / 100.0;
    info.geometry.viewingDistanceCm = static_cast<double>(in.below(100000)) / 10.0;
    info.logicalDpi = static_cast<double>(in.below(1000000)) / 100.0;
    info.complete = in.below(2, 1) == 1;
    const psi::StoredSessionInfo session = parseSessionOrFail(psi::FormatSessionFile(info));
    if (!sameSession(session, info))
        failed();
    // With the order, the rows read back as well.
    try {
        if (psi::ParseTrialData(text, "rewritten.csv", &order).rows.size() != rows.size())
            failed();
    } catch (const psi::DataFileError&) {
        failed();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    readAnyBytes(std::string_view(reinterpret_cast<const char*>(data), size));
    Bytes in(data, size);
    writeAndReadBack(in);
    return 0;
}

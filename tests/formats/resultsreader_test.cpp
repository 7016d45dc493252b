// The strict reader of results files: the accepted variants, a table of
// malformed files with the line and reason it must report, and garbage of
// every kind without a crash.
#include "formats/resultsreader.h"
#include "formats/readfile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <unistd.h>

using namespace psi;

namespace {

using Lines = std::vector<std::string>;

// Both formulas stay within 0..30 and, as 7 and 5 share no factor with 31, the 40 records of a
// series use each stimulus at least once. The first record has 7 in series 1 and 25 in series 2,
// so mixing up the two series shows at once.
int testIx(int series, int n) { return series == 1 ? (n * 7) % 31 : 30 - (n * 5) % 31; }
// Runs through -1, 0 and 1 in turn. Adding the series number shifts the cycle, so record 1 has the
// answer 1 in series 1 and -1 in series 2.
int testIr(int series, int n) { return (n + series) % 3 - 1; }

// A valid file written line by line with printf's fields, independent of
// the program's writer.  Lines are numbered from 1: lines[0] is line 1.
Lines validLines(char separator = '.')
{
    // The finished file has 87 lines, and the line numbers in the tests below rest on this: title
    // 1, empty 2, header 3, records 4 to 43, "/" 44, empty 45, header 46, records 47 to 86, "/"
    // 87. Record n is on line n + 3 in series 1 and on line n + 46 in series 2.
    Lines l{"               irrec     ixrec   x_value", ""};
    for (int s = 1; s <= 2; ++s) {
        // The empty line stands between the two series only; none follows the last one.
        if (s == 2)
            l.emplace_back("");
        l.push_back("Series " + std::to_string(s) + "...");
        for (int n = 1; n <= 40; ++n) {
            char buf[64];
            // Three fields of 10 and a last one of 6 + 1 + 3 give 40 characters. The length is a
            // whole number, 170 + 2 * ixrec, so the decimals can be literal zeros and the
            // separator comes from the argument and not from the locale.
            std::snprintf(buf, sizeof buf, "%10d%10d%10d%6d%c000", n, testIr(s, n), testIx(s, n),
                          170 + 2 * testIx(s, n), separator);
            l.emplace_back(buf);
        }
        l.emplace_back("/");
    }
    return l;
}

// The last line gets a line end too, which the reader requires.
std::string join(const Lines& lines, const std::string& eol = "\r\n")
{
    std::string out;
    for (const std::string& l : lines)
        out += l + eol;
    return out;
}

// Replaces field f (0..3) of line `line` (numbered from 1) by `text`, padded.
void setField(Lines& l, int line, int f, const std::string& text)
{
    // The comparison comes before the subtraction because the sizes are unsigned. Text longer than
    // 10 is not cut, so it would make the line longer.
    std::string padded = std::string(text.size() < 10 ? 10 - text.size() : 0, ' ') + text;
    std::string& s = l[std::size_t(line - 1)];
    // For field 3 the second substr starts at 40, the length of a full line, which is allowed and
    // gives an empty string. On a shorter line it would throw.
    s = s.substr(0, std::size_t(f) * 10) + padded + s.substr(std::size_t(f + 1) * 10);
}

// Compares all 80 records with the formulas above. Record n is stored at index n - 1.
void expectTestRecords(const ResultsFileData& d)
{
    for (int n = 1; n <= 40; ++n) {
        EXPECT_EQ(d.series1[std::size_t(n - 1)].ixrec, testIx(1, n));
        EXPECT_EQ(d.series1[std::size_t(n - 1)].irrec, testIr(1, n));
        EXPECT_EQ(d.series2[std::size_t(n - 1)].ixrec, testIx(2, n));
        EXPECT_EQ(d.series2[std::size_t(n - 1)].irrec, testIr(2, n));
    }
}

// "LINE: text" with LINE in 1..88 (the 87 lines and one beyond).
bool wellFormedError(const std::string& e)
{
    // The dot does not match a line break, so a message that copies raw line ends from the input
    // is rejected here.
    static const std::regex re("^([1-9][0-9]*): .+$");
    std::smatch m;
    if (!std::regex_match(e, m, re))
        return false;
    const int line = std::stoi(m[1].str());
    // Even for garbage with many more lines the number must not exceed 88, because the reader has
    // to stop at the first fault.
    return line >= 1 && line <= 88;
}

// The reader's refusal of `bytes`, or nullopt if it accepts them.
std::optional<std::string> refusal(std::string_view bytes)
{
    // Other exception types are not caught and so fail the calling test: a refusal has to be a
    // ResultsFileError.
    try {
        ParseResultsFile(bytes);
        return std::nullopt;
    } catch (const ResultsFileError& e) {
        return e.what();
    }
}

// The same for the file at `path`.
std::optional<std::string> fileRefusal(const std::string& path)
{
    // Here the message begins with the path, so it does not fit wellFormedError and is compared as
    // a whole.
    try {
        ReadResultsFile(path);
        return std::nullopt;
    } catch (const ResultsFileError& e) {
        return e.what();
    }
}

} // namespace

TEST(ResultsReader, AcceptsWhatTheProgramWritesWithEitherLineEndAndSeparator)
{
    // Line ends alternate: odd lines get CR LF, even lines LF alone.
    Lines mixed = validLines();
    std::string mixedText;
    for (std::size_t i = 0; i < mixed.size(); ++i)
        mixedText += mixed[i] + (i % 2 ? "\n" : "\r\n");
    const std::pair<const char*, std::string> variants[] = {
        {"CR LF, point", join(validLines('.'))},
        {"LF, point", join(validLines('.'), "\n")},
        {"CR LF, comma", join(validLines(','))},
        {"mixed line ends", mixedText},
    };
    for (const auto& [name, text] : variants) {
        // Being an ASSERT, it ends the test on a refusal, so the second parse below runs on text
        // already accepted.
        ASSERT_EQ(refusal(text), std::nullopt) << name;
        expectTestRecords(ParseResultsFile(text));
    }
}

TEST(ResultsReader, MalformedFilesNameTheLineAndTheFault)
{
    struct Case {
        const char* name;
        // A function and not a string, so each text is built when its case is run.
        std::function<std::string()> text;
        const char* error;  // exact message
    };
    // edit and eol are captured by value, since the returned lambda is called after this one has
    // returned and its parameters are gone.
    auto edited = [](std::function<void(Lines&)> edit, std::string eol = "\r\n") {
        return [edit, eol] {
            Lines l = validLines();
            edit(l);
            return join(l, eol);
        };
    };
    // Keeps whole lines with their line ends, so the file ends cleanly but too early. That has to
    // be told apart from a line cut in the middle.
    auto firstLines = [](int count) {
        return [count] {
            Lines l = validLines();
            l.resize(std::size_t(count));
            return join(l);
        };
    };
    const Case cases[] = {
        {"empty", [] { return std::string(); }, "1: the file is empty; expected the title line"},
        {"cut inside line 50",
         [] {
             const Lines l = validLines();
             return join(Lines(l.begin(), l.begin() + 49)) + l[49].substr(0, 17);
         },
         "50: no line end after the last line (is the file cut off?)"},
        {"cut after line 50", firstLines(50), "51: the file ends here; expected record 5 of series 2"},
        {"series 2 missing", firstLines(44), "45: the file ends here; expected an empty line"},
        {"no final line end", [] { std::string t = join(validLines()); t.resize(t.size() - 2); return t; },
         "87: no line end after the last line (is the file cut off?)"},
        {"title changed", edited([](Lines& l) { l[0] = "         n     irrec     ixrec   x_value"; }),
         "1: expected the title line, found \"         n     irrec     ixrec   x_value\""},
        {"answer 2", edited([](Lines& l) { setField(l, 10, 1, "2"); }), "10: irrec 2 is not -1, 0 or 1"},
        {"answer -2", edited([](Lines& l) { setField(l, 60, 1, "-2"); }),
         "60: irrec -2 is not -1, 0 or 1"},
        {"stimulus 31", edited([](Lines& l) { setField(l, 10, 2, "31"); }),
         "10: ixrec 31 is outside 0..30"},
        {"stimulus -1", edited([](Lines& l) { setField(l, 80, 2, "-1"); }),
         "80: ixrec -1 is outside 0..30"},
        {"x_value disagrees", edited([](Lines& l) { setField(l, 4, 3, "171.000"); }),
         "4: x_value 171.000 does not match ixrec 7 (184.000)"},
        {"two decimals", edited([](Lines& l) { setField(l, 4, 3, "184.00"); }),
         "4: x_value \"184.00\" is not a length with three decimals"},
        {"text for a number", edited([](Lines& l) { setField(l, 10, 2, "abc"); }),
         "10: ixrec \"abc\" is not a whole number"},
        {"leading zero", edited([](Lines& l) { setField(l, 10, 2, "07"); }),
         "10: ixrec \"07\" is not a whole number"},
        {"plus sign", edited([](Lines& l) { setField(l, 10, 1, "+1"); }),
         "10: irrec \"+1\" is not a whole number"},
        {"records swapped", edited([](Lines& l) { std::swap(l[9], l[10]); }),
         "10: record number 8 where 7 was expected"},
        {"numbering goes on in series 2", edited([](Lines& l) { setField(l, 47, 0, "41"); }),
         "47: record number 41 where 1 was expected"},
        {"series 1 short", edited([](Lines& l) { l.erase(l.begin() + 42); }),
         "43: series 1 ends after 39 of its 40 records"},
        {"series headers swapped", edited([](Lines& l) { l[2] = "Series 2..."; }),
         "3: expected \"Series 1...\", found \"Series 2...\""},
        {"record line too long", edited([](Lines& l) { l[5] += " "; }),
         "6: a record line has 40 characters (four fields of 10), this one has 41: "
         "\"         3         0        21   212.000 \""},
        {"two values in a field", edited([](Lines& l) { setField(l, 6, 2, "2 1"); }),
         "6: the ixrec field \"       2 1\" is not one right-aligned value"},
        {"empty field", edited([](Lines& l) { setField(l, 6, 1, ""); }), "6: the irrec field is empty"},
        {"line after the end", edited([](Lines& l) { l.emplace_back(""); }),
         "88: unexpected text after the end of series 2: \"\""},
        {"NUL byte", edited([](Lines& l) { l[4][2] = '\0'; }), "5: unexpected byte 0x00 in column 3"},
        {"bare CR", edited([](Lines& l) { l[4][0] = '\r'; }), "5: unexpected byte 0x0D in column 1"},
        {"tab", edited([](Lines& l) { l[4][0] = '\t'; }), "5: unexpected byte 0x09 in column 1"},
        {"UTF-8 byte order mark", [] { return "\xEF\xBB\xBF" + join(validLines()); },
         "1: unexpected byte 0xEF in column 1"},
    };
    // refusal gives nullopt for an accepted file, which is unequal to any message, so wrongly
    // accepting a case fails here as well.
    for (const Case& c : cases)
        EXPECT_EQ(refusal(c.text()), c.error) << c.name;
}

// Whatever the bytes, the reader answers with a record set or "LINE: what".
TEST(ResultsReader, GarbageNeverCrashes)
{
    const std::string valid = join(validLines());
    // Acceptance is no failure, because some changes leave the file valid, such as a space
    // replaced by a space. The ASSERT only leaves this lambda; the loops that call it go on.
    auto check = [](const std::string& bytes, const char* what, std::size_t i) {
        const std::optional<std::string> error = refusal(bytes);
        if (error) {
            ASSERT_TRUE(wellFormedError(*error)) << what << " " << i << ": " << *error;
        }
    };
    // Every prefix; only the whole file is valid.
    for (std::size_t n = 0; n < valid.size(); ++n) {
        // The longest prefix lacks just the final LF and so ends in a lone CR; it must be refused
        // like the others.
        const std::optional<std::string> error = refusal(std::string_view(valid).substr(0, n));
        ASSERT_TRUE(error.has_value()) << n;
        ASSERT_TRUE(wellFormedError(*error)) << n << ": " << *error;
    }
    // Every byte replaced by a few troublesome values.
    for (std::size_t i = 0; i < valid.size(); ++i)
        for (char b : {'\0', '\n', '\r', ' ', '-', '9', ',', '\xff'}) {
            // A fresh copy each time, so exactly one byte differs from the valid file.
            std::string t = valid;
            t[i] = b;
            check(t, "byte", i);
        }
    // Random bytes, and random bytes cut into lines.
    std::mt19937 rng(12345);
    // The generator has a fixed seed, so a failing round can be repeated by its number.
    for (std::size_t round = 0; round < 300; ++round) {
        // Lengths run from 0 to 4999. Odd rounds use all 256 byte values; even rounds draw from
        // the 17 characters that results files are largely made of, which get past the check for
        // unexpected bytes and reach the parsing of lines.
        std::string t(rng() % 5000, '\0');
        for (char& ch : t)
            ch = static_cast<char>(round % 2 ? rng() % 256 : " 0123456789-.,\r\n/"[rng() % 17]);
        check(t, "random", round);
    }
}

TEST(ResultsReader, ReadsFilesAndNamesThemInErrors)
{
    // The process number in the name keeps test runs at the same time out of each other's files.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("psi-reader-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string good = (dir / "good.txt").string();
    const std::string bad = (dir / "bad.txt").string();
    // The stream is a temporary that is closed at the end of the statement, so the file is
    // complete before it is read. Binary mode keeps CR LF as written.
    std::ofstream(good, std::ios::binary) << join(validLines());
    Lines l = validLines();
    setField(l, 10, 1, "5");
    std::ofstream(bad, std::ios::binary) << join(l);

    EXPECT_EQ(fileRefusal(good), std::nullopt);
    expectTestRecords(ReadResultsFile(good));
    // A fault in the content gives path, line and reason joined by colons; a fault of the file
    // itself, as in the checks below, has no line number.
    EXPECT_EQ(fileRefusal(bad), bad + ":10: irrec 5 is not -1, 0 or 1");
    EXPECT_EQ(fileRefusal((dir / "missing.txt").string()),
              (dir / "missing.txt").string() + ": No such file or directory");
    // A directory exists and so needs a refusal of its own, different from the one for a missing
    // file.
    EXPECT_EQ(fileRefusal(dir.string()), dir.string() + ": not a regular file");
    std::filesystem::remove_all(dir);
}

// Files whose size the file system gets wrong or that fail while being read:
// each is refused with the system's reason, never another exception, and reading
// stops at the cap of 1 MiB whatever size is reported.
TEST(ReadResultsFile, ReadErrorsAndFilesLargerThanTheirReportedSize)
{
    struct Case {
        const char* path;
        const char* reason;
    };
    // Both paths are Linux proc files, where the reported size says nothing about what a read will
    // give.
    const Case cases[] = {
        {"/proc/self/mem", "Input/output error"},  // reading at address 0 fails
        {"/proc/kallsyms", "more than 1048576 bytes, too large for a results file"},  // reports 0 bytes
    };
    for (const Case& c : cases) {
        // Tries the file first without the reader, to find out whether this machine can show the
        // case at all.
        std::ifstream probe(c.path, std::ios::binary);
        // 2 MiB, twice the cap, so the probe can tell a file that goes beyond 1 MiB from one that
        // does not.
        std::string head(2 << 20, '\0');
        probe.read(head.data(), std::streamsize(head.size()));
        // The list of kernel symbols may be unreadable or short in a container or on a small
        // kernel; then the case is skipped and does not fail. The other path is tested whatever
        // the probe returned.
        if (std::string(c.path) == "/proc/kallsyms" && probe.gcount() <= (1 << 20))
            continue;  // not readable here, or too short to show the cap
        EXPECT_EQ(fileRefusal(c.path), std::string(c.path) + ": " + c.reason);
    }
}

// Text where a fault would reach files: numbers read and written the same
// under a decimal-comma locale, CSV cells that a spreadsheet would evaluate,
// the fields of the program's own tables.
#include "formats/procedure.h"
#include "formats/sidecar.h"
#include "formats/text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

namespace {

// Runs under de_DE.UTF-8, whose decimal mark is a comma, as a program does
// once Qt has set the locale from the environment.
class CommaLocale : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr)
            << "the locale de_DE.UTF-8 is missing (tests/ensure-comma-locale.sh makes it)";
    }
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(CommaLocale, RealsAreWrittenWithAPoint)
{
    EXPECT_EQ(psi::ExactReal(200.005712339999999996L), "200.005712339999999996");
    EXPECT_EQ(psi::ExactReal(-1e-10L), "-1.00000000000000000002e-10");
    EXPECT_EQ(psi::ExactReal(5.0L), "5");
    EXPECT_EQ(psi::CsvReal(5.0L), "5.0");
    EXPECT_EQ(psi::CsvReal(-3.25L), "-3.25");
    EXPECT_EQ(psi::CsvReal(1e30L), "1.00000000000000000002e+30");
    EXPECT_EQ(psi::FixedReal(198.0L, 3), "198.000");
    EXPECT_EQ(psi::FixedReal(-0.0625L, 3), "-0.062");
}

TEST_F(CommaLocale, RealsAreReadWithAPointAndGiveBackTheExactValue)
{
    EXPECT_EQ(psi::ParseReal("2.5"), 2.5L);
    EXPECT_EQ(psi::ParseReal("-1.5e2"), -150.0L);
    EXPECT_FALSE(psi::ParseReal("2,5"));
    for (const long double v : {200.005712339999999996L, 1.0L / 3.0L, -4.0e-300L, 0.1L})
        EXPECT_EQ(psi::ParseReal(psi::CsvReal(v)), v) << psi::CsvReal(v);
}

TEST(ParseNumbers, OnlyPlainDecimalNumbers)
{
    for (const char* bad : {"0x1p4", "0X10", "-0x1p4", "1p4", "inf", "-nan", " 1", "1 ", "+1", "1e", ".", "-",
                            "", "1e99999", "-1e99999"})
        EXPECT_FALSE(psi::ParseReal(bad)) << bad;
    for (const char* bad : {"-0", "-1", "+1", "0x10", "1e3", " 1", "18446744073709551616", ""})
        EXPECT_FALSE(psi::ParseCount(bad)) << bad;
    EXPECT_EQ(psi::ParseCount("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(psi::ParseReal(".5"), 0.5L);
}

// OWASP's advice against CSV injection: a cell that starts like a formula is
// quoted with a "'" in front; other text only when CSV needs it.
TEST(CsvField, FormulasAreShownAsText)
{
    const struct {
        const char* field;
        const char* cell;
    } cases[] = {
        {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
        {"+1.txt", "\"'+1.txt\""},
        {"-2.txt", "\"'-2.txt\""},
        {"@SUM(A1).txt", "\"'@SUM(A1).txt\""},
        {"\tx", "\"'\tx\""},
        {"a=b-c.txt", "a=b-c.txt"},
        {"with, comma.txt", "\"with, comma.txt\""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(psi::CsvField(c.field), c.cell) << c.field;
}

TEST(SplitFields, EveryFieldBetweenTheSeparators)
{
    using Fields = std::vector<std::string_view>;
    EXPECT_EQ(psi::SplitFields("a,,b"), (Fields{"a", "", "b"}));
    EXPECT_EQ(psi::SplitFields(""), (Fields{""}));
    EXPECT_EQ(psi::SplitFields(",x,"), (Fields{"", "x", ""}));
    EXPECT_EQ(psi::SplitFields("a\tb,c", '\t'), (Fields{"a", "b,c"}));
}

TEST(Level, WithinItsBoundsAndPrintedBackAsGiven)
{
    for (const char* bad : {"0.4999", "0.9991", "1", "95", "0,95", ""})
        EXPECT_FALSE(psi::ParseLevel(bad)) << bad;
    for (const char* text : {"0.95", "0.8", "0.5", "0.99", "0.999"}) {  // both bounds, as --help says
        const std::optional<double> level = psi::ParseLevel(text);
        ASSERT_TRUE(level) << text;
        EXPECT_EQ(psi::LevelText(*level), text);
    }
}

// JSON that cannot be read is refused in one style by every reader:
// "NAME: not WHAT-IT-SHOULD-BE: the parser's reason".
TEST(JsonRefusal, EveryReaderSaysItTheSameWay)
{
    const auto refusal = [](auto read) -> std::string {
        try {
            read();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(accepted)";
    };
    const struct {
        const char* what;
        std::string said;
        const char* want;
    } cases[] = {
        {"procedure, broken", refusal([] { psi::ParseProcedure("{\"psi3_procedure\": 1,", "p.json"); }),
         "p.json: not JSON: [json.exception.parse_error."},
        {"column description, broken", refusal([] { psi::ParseJsonSidecar("{\"TaskName\": ", "j.json"); }),
         "j.json: not a psi3 column description: [json.exception.parse_error."},
        {"column description, wrong shape", refusal([] { psi::ParseJsonSidecar("{\"TaskName\": 1}", "j.json"); }),
         "j.json: not a psi3 column description: [json.exception."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.said.substr(0, std::string(c.want).size()), c.want) << c.what << ": " << c.said;
}

} // namespace

// Names and values from outside go into messages through Printable: every
// character that would break the line, send terminal commands, or hide or
// turn the text around is escaped or named; everything else stays.
TEST(Printable, EscapesControlsAndNamesInvisibleCharacters)
{
    const struct {
        std::string text, shown;
    } cases[] = {
        {"plain name.csv", "plain name.csv"},
        {"a\nb\tc\r", "a\\nb\\tc\\r"},
        {"back\\slash", "back\\\\slash"},
        {"bell\x07", "bell\\x07"},
        {"Jos\xC3\xA9", "Jos\xC3\xA9"},                       // a letter stays
        {"evil\xE2\x80\xAE" "vsc.exe", "evilU+202Evsc.exe"},  // right-to-left override
        {"\xE2\x80\x8F", "U+200F"},                          // right-to-left mark
        {"line\xE2\x80\xA8sep\xE2\x80\xA9", "lineU+2028sepU+2029"},
        {"nel\xC2\x85", "nelU+0085"},                         // a C1 control
        {"tag\xF3\xA0\x80\x81", "tagU+E0001"},              // four bytes
        {"cut\xE2\x80", "cut\xE2\x80"},                      // not UTF-8: left as it is
    };
    for (const auto& c : cases)
        EXPECT_EQ(psi::Printable(c.text), c.shown) << c.text;
}

TEST(DecodeUtf8, WellFormedSequencesOnly)
{
    EXPECT_EQ(psi::DecodeUtf8("\xE2\x80\xAE"), std::make_pair(char32_t(0x202E), std::size_t(3)));
    EXPECT_EQ(psi::DecodeUtf8("\xF4\x8F\xBF\xBF"), std::make_pair(char32_t(0x10FFFF), std::size_t(4)));
    for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x28\xA1", "\x80"})
        EXPECT_EQ(psi::DecodeUtf8(bad), std::nullopt) << bad;
}

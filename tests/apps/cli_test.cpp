// The tools' shared helpers where a fault would reach files: numbers read
// and written the same under a decimal-comma locale, and CSV cells that a
// spreadsheet would evaluate.
#include "apps/cli/cli.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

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
    EXPECT_EQ(psi::cli::ExactReal(200.005712339999999996L), "200.005712339999999996");
    EXPECT_EQ(psi::cli::ExactReal(-1e-10L), "-1.00000000000000000002e-10");
    EXPECT_EQ(psi::cli::ExactReal(5.0L), "5");
    EXPECT_EQ(psi::cli::CsvReal(5.0L), "5.0");
    EXPECT_EQ(psi::cli::CsvReal(-3.25L), "-3.25");
    EXPECT_EQ(psi::cli::CsvReal(1e30L), "1.00000000000000000002e+30");
    EXPECT_EQ(psi::cli::FixedReal(198.0L, 3), "198.000");
    EXPECT_EQ(psi::cli::FixedReal(-0.0625L, 3), "-0.062");
}

TEST_F(CommaLocale, RealsAreReadWithAPointAndGiveBackTheExactValue)
{
    EXPECT_EQ(psi::cli::ParseReal("2.5"), 2.5L);
    EXPECT_EQ(psi::cli::ParseReal("-1.5e2"), -150.0L);
    EXPECT_FALSE(psi::cli::ParseReal("2,5"));
    for (const long double v : {200.005712339999999996L, 1.0L / 3.0L, -4.0e-300L, 0.1L})
        EXPECT_EQ(psi::cli::ParseReal(psi::cli::CsvReal(v)), v) << psi::cli::CsvReal(v);
}

TEST(ParseNumbers, OnlyPlainDecimalNumbers)
{
    for (const char* bad : {"0x1p4", "0X10", "-0x1p4", "1p4", "inf", "-nan", " 1", "1 ", "+1", "1e", ".", "-",
                            "", "1e99999", "-1e99999"})
        EXPECT_FALSE(psi::cli::ParseReal(bad)) << bad;
    for (const char* bad : {"-0", "-1", "+1", "0x10", "1e3", " 1", "18446744073709551616", ""})
        EXPECT_FALSE(psi::cli::ParseCount(bad)) << bad;
    EXPECT_EQ(psi::cli::ParseCount("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(psi::cli::ParseReal(".5"), 0.5L);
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
        EXPECT_EQ(psi::cli::CsvField(c.field), c.cell) << c.field;
}

// Standard output on a full disk: whatever the output's size, relative to
// the stdio buffer, the message gives the system's reason, also when the
// failed write happened in the middle and the last flush had nothing left
// to write.
TEST(CheckedOutput, AFullDiskIsNamedAtEverySize)
{
    for (const std::size_t line : {std::size_t(1), std::size_t(28), std::size_t(97)}) {
        for (const std::size_t total : {std::size_t(1), std::size_t(4095), std::size_t(4096), std::size_t(4097),
                                        std::size_t(4124), std::size_t(8191), std::size_t(8192), std::size_t(8193)}) {
            for (std::size_t shift = 0; shift < 3; ++shift) {
                const std::size_t size = total + shift * 7;
                EXPECT_EXIT(
                    {
                        if (!std::freopen("/dev/full", "w", stdout))
                            std::exit(3);
                        const std::string text(line - 1, 'x');
                        std::size_t written = 0;
                        for (; written + line <= size; written += line)
                            psi::cli::Print("%s\n", text.c_str());
                        if (written < size)
                            psi::cli::Print("%s", std::string(size - written, 'y').c_str());
                        std::string reason;
                        const bool flushed = psi::cli::FlushChecked(stdout, reason);
                        std::fprintf(stderr, "reason: %s\n", reason.c_str());
                        std::exit(flushed ? 4 : 0);
                    },
                    ::testing::ExitedWithCode(0), "reason: No space left on device")
                    << size << " bytes in lines of " << line;
            }
        }
    }
}

} // namespace

// The tools' checked standard output: a failed write is named.
#include "apps/cli/cli.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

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

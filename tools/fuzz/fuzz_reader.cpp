// Fuzz target: the results-file reader must refuse or accept any bytes
// without crashing, and an accepted file must hold valid records only.
#include "formats/resultsreader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const psi::ResultsFileData parsed = psi::ParseResultsFile(bytes);
        for (const auto* series : {&parsed.series1, &parsed.series2})
            for (const psi::TTrialRec& t : *series)
                if (t.ixrec < 0 || t.ixrec >= psi::kNX || t.irrec < -1 || t.irrec > 1)
                    std::abort();
    } catch (const psi::ResultsFileError& e) {
        if (*e.what() == '\0')
            std::abort();  // a refusal always says why
    }
    return 0;
}

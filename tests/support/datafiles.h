#pragma once
// A session and its rows for the tests of the trial data file, on disk and
// as text.
#include "formats/datafile.h"

#include <string>

namespace datafile_fixture {

inline psi::StoredSessionInfo info()
{
    psi::StoredSessionInfo s;
    s.version = "1.2.3";
    s.started = "2026-12-15T09:12:08.123+01:00";
    for (int t = 1; t <= psi::kTrials; ++t)
        s.order[std::size_t(t)] = t % 2 == 1 ? 1 : 2;  // 1,2,1,2,...
    s.geometry.widthPx = 1280;
    s.geometry.heightPx = 800;
    s.logicalDpi = 96;
    return s;
}

// Row t of a session with the alternating order above.
inline psi::TrialRow row(int t)
{
    psi::TrialRow r;
    r.answer = {t, t % 2 == 1 ? 1 : 2, (t + 1) / 2, (t * 7) % 31, (t % 3) - 1};
    r.responseMs = 812.5 + t;
    r.standardMs = 2000.013;
    r.comparisonMs = 2000.007;
    r.time = "2026-12-15T09:13:0" + std::to_string(t % 10) + ".000+01:00";
    return r;
}

} // namespace datafile_fixture

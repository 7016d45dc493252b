#pragma once
// What the files beside a trial data file record about its session: the
// labels, the start time and the display, for psi3-analyze's arcminutes
// and the report's header.  No Qt.
#include "model/geometry.h"

#include <string>

namespace psi {

struct RecordedSession {
    std::string participant, session, started;  // empty when not recorded
    DisplayGeometry geometry;
    // Why estimates cannot be given in arcminutes, in a few words ("the
    // viewing distance is not recorded"); empty when geometry.known().
    std::string noArcmin;
};

// For the trial data file `path` (ending in .csv): the labels and the
// display from its column description (same name, .json), or else from its
// session file (.session); the start time from the session file.  A file
// that is not trial data (`trialData` false: a results file) records none
// of it.  Files that are missing or cannot be read leave the fields empty.
RecordedSession ReadRecordedSession(const std::string& path, bool trialData);

} // namespace psi

/*
 * Reads the session file before the column description, because the description's path is derived
 * from the session file's and the session file's contents are the fallback when the description
 * fails. A DataFileError from either is absorbed here, and the geometry found is then tested for
 * what arcminutes need.
 */
#include "session/recorded.h"

#include "session/store.h"
#include "formats/sidecar.h"

#include <optional>

namespace psi {

RecordedSession ReadRecordedSession(const std::string& path, bool trialData)
{
    RecordedSession r;
    if (!trialData) {
        r.noArcmin = "results files do not record the display";
        return r;
    }
    const std::optional<std::string> sessionPath = SessionPathOf(path);
    if (!sessionPath) {
        r.noArcmin = "the file's name does not end in .csv, so its session file is not found";
        return r;
    }
    std::optional<SessionInfo> info;
    try {
        info = ParseSessionFile(ReadSmallFile(*sessionPath), *sessionPath);
    } catch (const DataFileError&) {
    }
    // Tells "nothing could be read" from "read, but without a display", since both leave widthPx
    // at 0.
    bool found = false;
    try {
        const std::string jsonPath = JsonPathOf(*sessionPath);
        const JsonSidecar sidecar = ParseJsonSidecar(ReadSmallFile(jsonPath), jsonPath);
        r.participant = sidecar.participant;
        r.session = sidecar.session;
        r.geometry = sidecar.geometry;
        found = true;
    } catch (const DataFileError&) {
        // Nothing is half filled here: the fields above are assigned only after the parse has
        // succeeded.
        if (info) {
            r.participant = info->participant;
            r.session = info->session;
            r.geometry = info->geometry;
            found = true;
        }
    }
    if (info)
        r.started = info->started;
    const DisplayGeometry& g = r.geometry;
    // The first gap wins: 1920 px with neither width in mm nor distance reports the screen width.
    if (!found)
        r.noArcmin = "no column description (.json) or session file beside it can be read";
    else if (g.widthPx <= 0)
        r.noArcmin = "the screen size in pixels is not recorded";
    else if (g.widthMm <= 0)
        r.noArcmin = "the screen width is unknown";
    else if (g.viewingDistanceCm <= 0)
        r.noArcmin = "the viewing distance is not recorded";
    return r;
}

} // namespace psi

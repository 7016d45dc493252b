#pragma once
// The per-run CSV of a study (psi3-simulate --csv): one row per run, and
// the table of one study from the rows of several files (--summarize), so
// that a study split over machines gives the table of one.  No Qt.
#include "study/study.h"

#include <functional>
#include <string>
#include <vector>

namespace psi {

// The columns every per-run CSV has (files of earlier versions have only
// these).
extern const char* const kRunCsvHeader;
// The header of a study: those columns, whether each estimate is at its
// grid's edge (0 or 1), and with `withTrials` (a stopping rule's study) the
// trials each run took.
std::string RunCsvHeader(bool withTrials);

// The CSV row of a run, without its line end.
std::string RunCsvRow(const Observer& obs, double level, const RunRow& row, bool withTrials = false);

// Reads the per-run CSV files, refuses seeds that appear twice and
// observers that differ, and gives the table of a study of the same runs
// (with the trials used and the edge flags when the files record them; all
// files alike).
// A last line without its line end (a job killed while writing) is left
// out with a `note`; anything else that is not as RunCsvRow writes it is
// refused with FILE:LINE (StudyError, status 2).
StudyTable SummarizeRunCsv(const std::vector<std::string>& files,
                           const std::function<void(const std::string&)>& note);

} // namespace psi

#pragma once
// The run report of psi3-analyze --report: a vector PDF, A4 landscape, two
// pages per run and, with several runs, summary pages.
//
// A run's header names the participant, session, the run's label in a BIDS
// export, the start time, the procedure and the display.  Its first page
// shows (a) the trace of both series (comparison length per record, each
// answer with its own symbol, the standard and the PSE as lines), (b) the
// observed proportions of the three answers per comparison length pooled
// over both series (symbol area showing the count, with a key) with the
// model's response curves at the estimates and their 95 % band over the
// posterior, (c) the three marginal posteriors with the credible interval
// shaded, the estimate marked and each series' estimate beside it, (d) the
// table of estimates, combined and per series, with SD and interval, and the
// goodness of fit.  Its second page shows (e) the estimates after each trial
// of each series and (f) the joint posterior of Mean and Sigma with its 95 %
// highest-density region.  Lengths get a second scale in arcminutes where
// the display is recorded.  The text is real text in an embedded font, so
// the numbers can be searched and extracted.
#include "analysis/fit.h"
#include "engine/final.h"
#include "engine/intervals.h"
#include "model/records.h"

#include <QByteArray>
#include <QLocale>

#include "model/geometry.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace psi {

// AnswerBand and PosteriorAnswerBand: analysis/fit.h.

// One run as the report shows it (a few kilobytes: the posterior itself is
// not kept, so a report of many runs needs little memory).
struct ReportRun {
    std::string file;
    std::vector<TTrialRec> series1, series2;  // in trial order
    Design design;        // of the procedure it ran
    int standardPx = 200;
    TFinalEstimates est;
    TIntervals spread;  // at the report's level
    AnswerBand band;    // 95 % of the posterior
    // The page header shows what is known; empty when not recorded.
    std::string participant, session, started;
    std::string procedure, procedureSha256;  // the procedure it ran, when recorded
    std::string unfinished;  // "unfinished: 50 of 80 answers", or empty
    std::string model;       // the model it was analysed under (ModelText)
    DisplayGeometry geometry;  // arcminutes when known()
    std::string noArcmin;      // why not, when not known()
    // The procedure's lengths are visual angles: every value is in arcmin
    // already, and no second scale converts them.
    bool inArcmin = false;
    bool arcminScale() const { return !inArcmin && geometry.known(); }
    // The run's label in a BIDS export ("sub-P01_ses-2_run-1"); empty for a
    // run an export would not take.
    std::string runLabel;
    // Each series alone, after each of its trials and at the end.
    std::array<TIntervals, 2> series;
    std::array<std::vector<TIntervals>, 2> running;
    std::vector<Real> meanSigma;  // the combined posterior over Mean x Sigma
    FitCheck fit;
};

// The whole PDF.  Numbers are written with the locale's decimal separator,
// as the summary lines are.
QByteArray ReportPdf(const std::vector<ReportRun>& runs, const QLocale& locale);

} // namespace psi

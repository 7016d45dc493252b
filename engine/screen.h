#pragma once
// Double-precision screen of the stimulus choice.
//
// With q the posterior, f_r the table column of answer r and P_r = sum q f_r,
// the expected entropy after stimulus x splits into a part that is the same
// for every stimulus and the information the answer carries:
//
//     ExpEntropy(x) = H(q) - I(x),
//     I(x) = -sum_r P_r ln P_r - sum_g q_g h_g(x),   h_g(x) = -sum_r f ln f.
//
// The answer probabilities depend on Mean and stimulus only through
// d = ix - i, so f and h come from small tables over (Sigma, Criterion, d),
// prepared once from PFPsi, and I(x) needs no logarithm per grid point.
// ScreenSigma and ScreenFinish evaluate I(x) for all 31 stimuli in double
// precision; screen-bound.md derives how far that can be from the exact
// expected entropies, and the engine evaluates exactly only the stimuli that
// the bound cannot rule out.
#include "model/design.h"
#include "model/model.h"

#include <vector>

namespace psi {

// f for the three answers and h, in double, for every Sigma j, Criterion k
// and d = -30..30.
struct ScreenTables;

// The tables of PFPsi, built on the first call that finds PFPsi filled; null
// while PFPsi is not (yet) a table of that form.  PFPsi is filled once and
// then only read, so the tables never go stale.  Safe to call from several
// threads.
const ScreenTables* ScreenTablesForPFPsi();

// The PFPsi entries of answer ir for every grid point (i, j, k) with
// ix - i = d, in [j][k] order: PFPsi(ir, i, j, k, i + d) is
// ExactEntries(tables, ir, d)[j * kNCrtrn + k], the same bits (checked when
// the tables are built).  The exact evaluation reads a stimulus's column
// from these 3 MB instead of from every 31st entry of the 49 MB PFPsi.
const Real* ExactEntries(const ScreenTables& tables, int ir, int d);

// Scratch of one screen; the sums of each Sigma are kept apart so that the
// result does not depend on which thread computed which Sigma.
struct ScreenWork {
    static constexpr int kLanes = 32;  // stimuli, padded to whole vectors
    double q[kNSigma][kNCrtrn][kNMean];             // the posterior, i fastest
    double sums[kNSigma][4][kLanes];                // P_-1, P_0, P_+1, sum q h
    double mass[kNSigma];                           // sum of q
    bool valid[kNSigma];                            // every q finite and in [0, 1.001]
};

// Converts the posterior of Sigma j and adds up its part of the four sums for
// every stimulus.  Distinct j may run on different threads.
void ScreenSigma(const ScreenTables& tables, const Real* posterior, int j, ScreenWork& work);

// Combines the parts into info[x] = I(x).  False if a precondition of the
// error bound fails: a posterior value outside [0, 1.001] or not finite, a
// total mass off 1 by more than 1e-3, a predicted probability below 1e-200,
// or a non-finite result.
bool ScreenFinish(const ScreenWork& work, double info[kNX]);

// What screen-bound.md proves: for one constant C,
// |ExpEntropy(x) - (C - info[x])| <= ScreenProvenBound() for every stimulus,
// given the preconditions of ScreenFinish and x87 arithmetic with 64-bit
// precision and rounding to nearest (and SSE rounding to nearest).
double ScreenProvenBound(const ScreenTables& tables);

// The bound the engine uses: the proven one with a safety factor of 1000.
double ScreenErrorBound(const ScreenTables& tables);

// The same screen for any design whose table is compact (design.h: Mean
// and comparison on one lattice), with the sizes of the design: the tables
// hold f and h in double over (Sigma, Criterion, m), and each Mean reads its
// stimuli from them as a contiguous run (the rows are stored by m modulo
// the comparison step, so stimuli b units apart lie next to each other).
// The sums are added in the order of the default's screen, so the same
// proof holds with the design's grid size and depth.
struct LatticeScreen;

// The screen of `table`, built on first use and kept for the process; null
// when the table is not compact or its entries break a precondition.
const LatticeScreen* LatticeScreenFor(const ModelTable& table);

struct LatticeScreenWork {
    int lanes = 0;  // stimuli padded to whole blocks of eight
    std::vector<double> q;     // [j][k][i]
    std::vector<double> sums;  // [j][4][lanes]
    std::vector<double> mass;  // [j]
    std::vector<char> valid;   // [j]
    explicit LatticeScreenWork(const Design& d);
};

void LatticeScreenSigma(const LatticeScreen& screen, const Real* posterior, int j, LatticeScreenWork& work);
// info has design.x.n values.  False as for ScreenFinish.
bool LatticeScreenFinish(const LatticeScreen& screen, const LatticeScreenWork& work, double* info);
double LatticeScreenErrorBound(const LatticeScreen& screen);

} // namespace psi

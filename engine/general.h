#pragma once
// The choice and the posterior of the general engine (generalengine.h):
// designs with the lapse rate as a grid parameter or with the marginal
// choice (Design::general()).
//
// The posterior runs over the design's cells, [l][i][j][k] with the lapse
// slowest; at lapse value l an answer's probability is
// WithLapse(table entry, lapses.value(l)), computed from the three-answer
// table on every use rather than stored per lapse value.
//
// The choice: for each stimulus, the expected entropy after the answer of
// the posterior over the parameters of interest (every parameter for the
// joint choice; the others summed out).  It is computed in double precision
// with ln Z - (sum M ln M) / Z over the marginal's cells M, and the smallest
// wins; values within kChoiceTie nats of the smallest count as equal and the
// lowest stimulus among them is taken.  So any careful computation of the
// same entropies (the plain long double one of the tests, say) makes the
// same choice, although its last bits differ, and mirror-image stimuli tied
// on a symmetric posterior go to the lower one on every machine.
//
// The posterior these work on is kept in double precision too
// (GeneralPosterior): the choice needs no more, and an update in extended
// precision over a few hundred thousand cells takes milliseconds.  The
// final estimates do not read it: they are computed in extended precision
// from the answers.
#include "model/design.h"

#include <array>
#include <vector>

namespace psi {

class ModelTable;
struct GeneralColumns;

// Expected entropies closer than this (nats) count as equal.
inline constexpr double kChoiceTie = 1e-9;

// The parameters the choice looks at: all of them for the joint choice.
unsigned ChoiceInterest(const Design& d);

// m ln m of each of the n values in place (0 for values below the smallest
// normal double): the choice's entropies, four at a time.  Within 1e-15 of
// m * std::log(m), relative.
void XLnXInPlace(double* v, std::size_t n);

// The index of the first value within kChoiceTie of the smallest.
int TiedMinimumIndex(const double* values, int count);

// What one selection computes for each stimulus: the predicted probability
// of each answer ([ir + 1]), the entropy after it and the expected entropy.
struct GeneralValues {
    std::array<double, 3> presp{};
    std::array<double, 3> entropy{};
    double expected = 0;
};

// The work of one engine's selections: the posterior summed over the
// lapse values (or per lapse value when the lapse is of interest) in double
// precision, and the marginal's cells.
class GeneralChoice {
public:
    GeneralChoice(const Design& d, const ModelTable& table);
    ~GeneralChoice();
    GeneralChoice(const GeneralChoice&) = delete;
    GeneralChoice& operator=(const GeneralChoice&) = delete;

    // Before the stimuli of a selection: takes the posterior (d.cells()).
    void begin(const double* posterior);
    // The values of stimuli x0 ... x0 + count - 1 into values[0 ...];
    // `bins` is scratch of count * stride() values.  Safe to call from
    // several threads at once for different stimuli.
    void evaluate(int x0, int count, double* bins, GeneralValues* values) const;
    int stride() const { return 3 * nBins_; }

private:
    Design d_;
    const GeneralColumns& columns_;
    unsigned interest_;
    int layers_;  // lapse values kept apart: all of them when the lapse is of interest, else 1
    int nBins_;
    bool byCrtrn_;
    std::vector<double> a_, b_;  // [layer][g]: sum over l of (1 - lambda) q and of lambda / 3 q
    std::vector<double> binB_, binTotal_;  // per bin: sum of b, and of a + 3 b

    // One stimulus's values from its sums (the stimulus's stride() values
    // of `bins`, used as scratch).
    GeneralValues entropies(double* bins) const;

    // f(layer, i, j, g0, bin) for every (layer, Mean, Sigma): g0 the grid
    // index of (i, j, 0), bin the marginal's index of its first Criterion.
    template <class F>
    void forEachRow(const F& f) const
    {
        const bool byMean = interest_ & Design::kMean, bySigma = interest_ & Design::kSigma;
        const int binsM = byMean ? d_.mean.n : 1, binsS = bySigma ? d_.sigma.n : 1, binsC = byCrtrn_ ? d_.crtrn.n : 1;
        for (int layer = 0; layer < layers_; ++layer)
            for (int i = 0; i < d_.mean.n; ++i)
                for (int j = 0; j < d_.sigma.n; ++j)
                    f(layer, i, j, std::size_t(i * d_.sigma.n + j) * std::size_t(d_.crtrn.n),
                      std::size_t(((layer * binsM + (byMean ? i : 0)) * binsS + (bySigma ? j : 0)) * binsC));
    }
};

// The posterior of a general design in double precision: the current one,
// a copy taken at each selection (the conditional posteriors the engine is
// asked for start from it), and room for the next.
class GeneralPosterior {
public:
    GeneralPosterior(const Design& d, const ModelTable& table);
    ~GeneralPosterior();
    GeneralPosterior(const GeneralPosterior&) = delete;
    GeneralPosterior& operator=(const GeneralPosterior&) = delete;

    void assign(const Real* q);   // each value rounded to double
    void widen(Real* out) const;  // exactly
    const double* basis() const { return shared_ ? q_.data() : basis_.data(); }
    // The basis is the current posterior (until the next update, which
    // keeps it as the basis instead of copying it).
    void select() { shared_ = true; }
    // The current posterior becomes its conditional posterior of answer r
    // to stimulus x.  Throws FloatingPointError as the engine does, and then
    // nothing has changed.
    void update(int x, int r);
    // The conditional posterior of answer r to stimulus x from the basis.
    void conditional(int x, int r, Real* out) const;

private:
    Design d_;
    const GeneralColumns& columns_;
    std::vector<double> q_, basis_, next_;
    bool shared_ = false;  // the basis is q_
};

// The posterior after answer r to stimulus x: q times the answer's
// probability in every cell, times the reciprocal of their sum (four
// partial sums in cell order, added in a fixed order).  Cells below the
// smallest normal double become 0 (the choice reads cells below 1e-300 as
// 0 anyway; the estimates, computed from the answers, keep them).
// Throws FloatingPointError as the engine does.
void GeneralConditional(const Design& d, const GeneralColumns& columns, const double* q, int x, int r, double* out);

} // namespace psi

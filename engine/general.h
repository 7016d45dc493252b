#pragma once
// The engine's general path: designs with the lapse rate as a grid
// parameter or with the marginal choice (Design::general()).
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
// The posterior's update stays in extended precision, in cell order.
#include "model/design.h"

#include <array>
#include <vector>

namespace psi {

class ModelTable;

// Expected entropies closer than this (nats) count as equal.
inline constexpr double kChoiceTie = 1e-9;

// The parameters the choice looks at: all of them for the joint choice.
unsigned ChoiceInterest(const Design& d);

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
    void begin(const Real* posterior);
    // The values of stimulus x; `bins` is scratch of bins() values.  Safe
    // to call from several threads at once for different x.
    GeneralValues evaluate(int x, double* bins) const;
    int bins() const { return 2 * nBins_; }

private:
    struct Columns;
    Design d_;
    const Columns& columns_;
    unsigned interest_;
    int layers_;  // lapse values kept apart: all of them when the lapse is of interest, else 1
    int nBins_;
    bool byCrtrn_;
    std::vector<double> a_, b_;  // [layer][g]: sum over l of (1 - lambda) q and of lambda / 3 q
    std::vector<double> binB_, binTotal_;  // per bin: sum of b, and of a + 3 b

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

// The posterior after answer r to stimulus x: q times the answer's
// probability in every cell, times the reciprocal of their sum (added in
// cell order).
// Throws FloatingPointError as the engine does.
void GeneralConditional(const Design& d, const ModelTable& table, const Real* q, int x, int r, Real* out);

} // namespace psi

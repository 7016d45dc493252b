#pragma once
// The design a series runs on: the grids of observer parameters (Mean,
// Sigma, Criterion), the comparison stimuli and the number of trials.  The
// default design is the experiment as the program has always run it
// (model.h's constants); every other design comes from a procedure.  Grid
// values are first + index * step in extended precision, which for the
// default gives the same bits as MeanValue, SigmaValue, CrtrnValue and
// XValue.
#include "model/model.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace psi {

// A parameter's grid (or the stimuli): n values first, first + step, ...
struct TGridAxis {
    int n = 0;
    Real first = 0;
    Real step = 1;
    Real value(int i) const { return static_cast<Real>(i) * step + first; }
    Real last() const { return value(n - 1); }
    bool operator==(const TGridAxis&) const = default;
};

struct Design {
    TGridAxis mean{kNMean, 170.0L, 2.0L};
    TGridAxis sigma{kNSigma, 0.5L, 0.5L};
    TGridAxis crtrn{kNCrtrn, 1.0L, 1.0L};
    TGridAxis x{kNX, 170.0L, 2.0L};  // the comparisons, in drawn units
    int trialsPerSeries = 40;
    // The share of trials the model's observer answers at random (each
    // answer then with probability 1/3): every answer's probability is
    // (1 - lapse) * model + lapse / 3.  0: the model without lapses.
    Real lapse = 0.0L;
    // The lapse rate as a fourth parameter of the grid (n = 0: none, and
    // `lapse` holds): values lapses.value(l), with the prior weights
    // `lapsePrior` (uniform without them).  The posterior then runs over cells() values, [l][i][j][k]
    // (the lapse slowest), and each answer's probability at lapse value l is
    // computed from the three-answer table without lapses.
    TGridAxis lapses{0, 0.0L, 1.0L};
    // The lapse values' prior weights (empty: uniform); they add up to 1.
    std::vector<Real> lapsePrior;
    // How the next stimulus is chosen: by the expected entropy of the whole
    // posterior (joint), or of the marginal posterior of the parameters in
    // `interest` (marginal), the others integrated out.
    enum class ChooseBy { Joint, Marginal } chooseBy = ChooseBy::Joint;
    enum Parameter : unsigned { kMean = 1, kSigma = 2, kCrtrn = 4, kLapse = 8 };
    unsigned interest = kMean | kSigma | kCrtrn | kLapse;  // with ChooseBy::Marginal

    int grid() const { return mean.n * sigma.n * crtrn.n; }
    bool lapseGrid() const { return lapses.n > 0; }
    int lapseCells() const { return lapseGrid() ? lapses.n : 1; }
    // The posterior's size: the grid times the lapse values.
    int cells() const { return grid() * lapseCells(); }
    // Designs with a lapse grid or the marginal choice run the engine's
    // general path (engine/general.h); the others the exact screened one.
    bool general() const { return lapseGrid() || chooseBy == ChooseBy::Marginal; }
    // Flat index of grid point (i, j, k), k fastest.
    int gridIndex(int i, int j, int k) const { return (i * sigma.n + j) * crtrn.n + k; }
    int trials() const { return 2 * trialsPerSeries; }
    // The same grid and stimuli: the same response table.
    bool sameModel(const Design& o) const
    {
        return mean == o.mean && sigma == o.sigma && crtrn == o.crtrn && x == o.x && lapse == o.lapse
            && lapses == o.lapses;
    }
    bool isDefaultModel() const { return sameModel(Design{}) && !general(); }
    bool operator==(const Design&) const = default;
};

// The experiment as the program has always run it.
const Design& DefaultDesign();

// The comparison - Mean differences of a design on one lattice: the Mean
// step is a units, the comparison step b units and the first comparison o
// units from the first Mean, so comparison ix and Mean i differ by
// m = b*ix + o - a*i units.  The table of such a design depends on Mean and
// comparison only through m when every pair with the same m has the same
// difference to the last bit, which FilledTable checks.
struct TLattice {
    int a = 1, b = 1, o = 0;
    int mMin = 0;  // the smallest m of the design
    int nD = 0;    // m runs over mMin .. mMin + nD - 1
    int m(int i, int ix) const { return b * ix + o - a * i; }
};

// The response table of a design: the probability of answer ir at every
// grid point and stimulus.  Two layouts with the same entries:
//  - whole: [ir][i][j][k][ix], ix fastest, as PFPsi is (the default's table
//    is PFPsi itself; designs off a lattice);
//  - compact: [ir][m][j][k] over the differences of the design's lattice,
//    for every other design: a 0.5-px Mean grid under 2-px comparisons
//    needs 12 MB instead of 193 MB.
class ModelTable {
public:
    const Design& design() const { return design_; }
    bool compact() const { return lattice_.nD > 0; }
    const TLattice& lattice() const { return lattice_; }

    Real operator()(int ir, int i, int j, int k, int ix) const
    {
        return column(ir, i, ix)[std::size_t(j * design_.crtrn.n + k) * stride()];
    }
    Real at(int ir, int g, int ix) const
    {
        const int block = design_.sigma.n * design_.crtrn.n;
        return column(ir, g / block, ix)[std::size_t(g % block) * stride()];
    }
    // The entries of answer ir and stimulus ix for every (j, k) of Mean i,
    // in grid order, stride() apart.
    const Real* column(int ir, int i, int ix) const
    {
        const std::size_t block = std::size_t(design_.sigma.n) * std::size_t(design_.crtrn.n);
        if (compact())
            return data_ + (std::size_t(ir + 1) * std::size_t(lattice_.nD) + std::size_t(lattice_.m(i, ix) - lattice_.mMin)) * block;
        return data_ + (std::size_t(ir + 1) * std::size_t(grid_) + std::size_t(i) * block) * std::size_t(design_.x.n)
               + std::size_t(ix);
    }
    std::size_t stride() const { return compact() ? 1 : std::size_t(design_.x.n); }
    // The first entry: PFPsi.data() for the default.
    const Real* data() const { return data_; }

    ModelTable(const Design& design, const Real* data, std::unique_ptr<Real[]> owned, TLattice lattice = {});

private:
    Design design_;
    int grid_;
    const Real* data_;
    std::unique_ptr<Real[]> owned_;  // null for PFPsi
    TLattice lattice_;               // nD = 0: the whole layout
};

// The filled table of `design`'s grid and stimuli: PFPsi (filled first if
// no fill has finished yet) for the default, else a table filled on first
// use and kept for the process (one per grid and stimulus set).  Safe to
// call from several threads.  Throws FloatingPointError as PreparePFPsi
// does, std::bad_alloc when the table does not fit.
const ModelTable& FilledTable(const Design& design);

} // namespace psi

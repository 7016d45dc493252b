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

    int grid() const { return mean.n * sigma.n * crtrn.n; }
    // Flat index of grid point (i, j, k), k fastest.
    int gridIndex(int i, int j, int k) const { return (i * sigma.n + j) * crtrn.n + k; }
    int trials() const { return 2 * trialsPerSeries; }
    // The same grid and stimuli: the same response table.
    bool sameModel(const Design& o) const { return mean == o.mean && sigma == o.sigma && crtrn == o.crtrn && x == o.x; }
    bool isDefaultModel() const { return sameModel(Design{}); }
    bool operator==(const Design&) const = default;
};

// The experiment as the program has always run it.
const Design& DefaultDesign();

// The response table of a design, indexed [ir][i][j][k][ix] with ix fastest,
// as PFPsi is: the probability of answer ir at every grid point and
// stimulus.  The default design's table is PFPsi itself.
class ModelTable {
public:
    const Design& design() const { return design_; }
    // The stimuli of answer ir at flat grid point g.
    const Real* row(int ir, int g) const { return data_ + offset(ir, g, 0); }
    Real operator()(int ir, int i, int j, int k, int ix) const
    {
        return data_[offset(ir, design_.gridIndex(i, j, k), ix)];
    }
    std::size_t offset(int ir, int g, int ix) const
    {
        return (std::size_t(ir + 1) * std::size_t(grid_) + std::size_t(g)) * std::size_t(design_.x.n)
               + std::size_t(ix);
    }
    std::size_t size() const { return std::size_t(kNResp) * std::size_t(grid_) * std::size_t(design_.x.n); }

    ModelTable(const Design& design, const Real* data, std::unique_ptr<Real[]> owned);

private:
    Design design_;
    int grid_;
    const Real* data_;
    std::unique_ptr<Real[]> owned_;  // null for PFPsi
};

// The filled table of `design`'s grid and stimuli: PFPsi (filled first if
// no fill has finished yet) for the default, else a table filled on first
// use and kept for the process (one per grid and stimulus set).  Safe to
// call from several threads.  Throws FloatingPointError as PreparePFPsi
// does, std::bad_alloc when the table does not fit.
const ModelTable& FilledTable(const Design& design);

} // namespace psi

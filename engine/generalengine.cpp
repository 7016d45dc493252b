#include "engine/generalengine.h"

#include "model/fpcheck.h"

#include <algorithm>
#include <cstring>

namespace psi {

GeneralEngine::GeneralEngine(const Design& design, const ModelTable& table, const std::vector<Real>& start)
    : design_(design), choice_(design, table), posterior_(design, table), presp_(std::size_t(design.x.n)),
      entropy_(std::size_t(design.x.n)), expEntropy_(std::size_t(design.x.n)), slices_(std::size_t(design.x.n)),
      zeros_(std::size_t(design.cells()))
{
    posterior_.assign(start.data());
    spare_.reserve(std::size_t(design_.x.n) + 1);
    // Zeroed byte by byte, as the slices are.
    std::memset(static_cast<void*>(zeros_.data()), 0, sizeof(Real) * zeros_.size());
}

GeneralEngine::~GeneralEngine() = default;

const std::vector<Real>& GeneralEngine::posterior() const
{
    if (behind_) {
        if (widened_.empty()) {
            widened_.resize(std::size_t(design_.cells()));
            std::memset(static_cast<void*>(widened_.data()), 0, sizeof(Real) * widened_.size());  // the unused bytes too
        }
        posterior_.widen(widened_.data());
        behind_ = false;
    }
    return widened_;
}

const Real* GeneralEngine::slice(int x, int r) const
{
    if (!selected_)
        return zeros_.data();
    const std::size_t cells = std::size_t(design_.cells());
    if (!slices_[std::size_t(x)]) {
        Slices s;
        if (spare_.empty()) {
            s = std::make_unique_for_overwrite<Real[]>(kNResp * cells);
            std::memset(static_cast<void*>(s.get()), 0, kNResp * cells * sizeof(Real));  // the unused bytes too
        } else {
            s = std::move(spare_.back());
            spare_.pop_back();
        }
        FpCheck check("TPsi (exact values of a stimulus)");
        {
            const SelectionControl control(control_);
            for (int a = -1; a <= 1; ++a)
                posterior_.conditional(x, a, s.get() + std::size_t(a + 1) * cells);
        }
        ++stats_.onRequest;
        check.done();
        slices_[std::size_t(x)] = std::move(s);
    }
    return slices_[std::size_t(x)].get() + std::size_t(r + 1) * cells;
}

// Every stimulus's values in double precision, the smallest expected
// entropy up to the tie rule.
int GeneralEngine::select(bool helper)
{
    FpCheck check("TPsi::SelectNextX");
    for (Slices& s : slices_)
        if (s)
            spare_.push_back(std::move(s));
    while (spare_.size() > 2)
        spare_.pop_back();
    posterior_.select();
    control_ = CurrentFpuControl();
    selected_ = true;
    choice_.begin(posterior_.basis());
    const int n = design_.x.n;
    std::vector<GeneralValues> values(static_cast<std::size_t>(n));
    // Each stimulus wholly on one thread: the split never shows.  A few
    // stimuli to a chunk, which read the posterior once between them.
    constexpr int kGroup = 4;
    const int flags = ShareChunks(helper, control_, (n + kGroup - 1) / kGroup, [&](int c) {
        const int x0 = c * kGroup, count = std::min(kGroup, n - x0);
        thread_local std::vector<double> bins;
        bins.resize(std::size_t(count) * std::size_t(choice_.stride()));
        choice_.evaluate(x0, count, bins.data(), values.data() + x0);
    });
    throwIfFpFlags(flags, "TPsi::SelectNextX");
    std::vector<double> expected(static_cast<std::size_t>(n));
    for (int x = 0; x < n; ++x) {
        const GeneralValues& v = values[std::size_t(x)];
        expected[std::size_t(x)] = v.expected;
        for (int r = 0; r < kNResp; ++r) {
            presp_[std::size_t(x)][std::size_t(r)] = v.presp[std::size_t(r)];
            entropy_[std::size_t(x)][std::size_t(r)] = v.entropy[std::size_t(r)];
        }
        expEntropy_[std::size_t(x)] = v.expected;
    }
    const int chosen = TiedMinimumIndex(expected.data(), n);
    stats_ = {false, n, n, 0};
    check.done();
    return chosen;
}

// From the current posterior, in double precision; the result takes that
// posterior's place itself, so there is nothing to copy.
void GeneralEngine::update(int x, int r)
{
    posterior_.update(x, r);
    behind_ = true;
}

} // namespace psi

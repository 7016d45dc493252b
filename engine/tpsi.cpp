/*
 * Runs one series as a cycle over a variant that holds one of two engines. A selection leaves its
 * stimulus index in ix_, and the next update hands that index to the engine with the answer, so an
 * update without a fresh selection reuses the old index. Indices are checked here before a visit
 * passes them on to the active engine.
 */
#include "engine/tpsi.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace psi {

namespace {

// Both bounds are inclusive, so callers pass n - 1 for a grid of n values: with n = 3, 2 passes
// and 3 throws.
void checkIndex(const char* what, int value, int lo, int hi)
{
    if (value < lo || value > hi)
        throw std::out_of_range(std::string("TPsi: ") + what + " = " + std::to_string(value)
                                + " is outside " + std::to_string(lo) + ".." + std::to_string(hi));
}

} // namespace

TPsi::Engine TPsi::makeEngine(const Design& design, const std::vector<Real>& start)
{
    // The table every engine reads: filled once for the process, here at the
    // latest, so no caller has to remember it.
    const ModelTable& table = FilledTable(design);
    if (design.general())
        return Engine(std::in_place_type<GeneralEngine>, design, table, start);
    return Engine(std::in_place_type<ExactEngine>, design, table, start);
}

// The design's prior, value by value into a zeroed vector (the unused bytes
// of each value stay zero).
std::vector<Real> TPsi::zeroedPrior(const Design& design)
{
    std::vector<Real> out(std::size_t(design.cells()));
    const std::vector<Real> prior = PriorOf(design);
    // PriorOf must not give more than cells() values, or this copy would write past the end.
    std::copy(prior.begin(), prior.end(), out.begin());
    return out;
}

// Members initialise in declaration order, so prior_ is complete before engine_, declared after
// it, starts from it.
TPsi::TPsi(const Design& design)
    : design_(design), prior_(zeroedPrior(design)), trials_(std::size_t(design.trialsPerSeries) + 1),
      engine_(makeEngine(design, prior_))
{
}

TPsi::~TPsi() = default;

void TPsi::SelectNextX()
{
    ix_ = std::visit([&](auto& e) { return e.select(UseHelperThread); }, engine_);
}

void TPsi::SelectNextXReference()
{
    ix_ = std::visit(
        [&](auto& e) {
            // The discarded branch is not instantiated, so GeneralEngine needs no selectLiteral.
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(e)>, ExactEngine>)
                return e.selectLiteral();
            else
                return e.select(UseHelperThread);
        },
        engine_);
}

void TPsi::UpdatePosterior(int answer)
{
    // Everything is checked (and the new posterior computed) before anything
    // changes, so a failed update leaves the engine exactly as it was.
    checkIndex("NTrial + 1", nTrial_ + 1, 1, design_.trialsPerSeries);
    checkIndex("ix", ix_, 0, design_.x.n - 1);
    checkIndex("ir", answer, -1, 1);
    std::visit([&](auto& e) { e.update(ix_, answer); }, engine_);
    ++nTrial_;
    ir_ = answer;
    // nTrial_ is already advanced, so the first answer lands in trials_[1]; the extra element made
    // in the constructor gives the last trial its place.
    trials_[std::size_t(nTrial_)] = TTrialRec{ix_, answer};
}

Real TPsi::PResp(int r, int x) const
{
    checkIndex("ir", r, -1, 1);
    checkIndex("ix", x, 0, design_.x.n - 1);
    return forward([&](const auto& e) { return e.presp(r, x); });
}

Real TPsi::PPost(int i, int j, int k, int x, int r) const
{
    checkIndex("i", i, 0, design_.mean.n - 1);
    checkIndex("j", j, 0, design_.sigma.n - 1);
    checkIndex("k", k, 0, design_.crtrn.n - 1);
    // PPostSlice checks x and r itself.
    return PPostSlice(x, r)[design_.gridIndex(i, j, k)];
}

const Real* TPsi::PPostSlice(int x, int r) const
{
    checkIndex("ix", x, 0, design_.x.n - 1);
    checkIndex("ir", r, -1, 1);
    return forward([&](const auto& e) { return e.slice(x, r); });
}

Real TPsi::Entropy(int x, int r) const
{
    checkIndex("ix", x, 0, design_.x.n - 1);
    checkIndex("ir", r, -1, 1);
    return forward([&](const auto& e) { return e.entropy(x, r); });
}

Real TPsi::ExpEntropy(int x) const
{
    checkIndex("ix", x, 0, design_.x.n - 1);
    return forward([&](const auto& e) { return e.expEntropy(x); });
}

const TTrialRec& TPsi::Trial(int n) const
{
    checkIndex("trial number", n, 1, design_.trialsPerSeries);
    return trials_[std::size_t(n)];
}

const std::vector<Real>& TPsi::Posterior() const
{
    // Without the explicit reference type the lambda would return a copy, and the caller would get
    // a dangling reference.
    return forward([](const auto& e) -> const std::vector<Real>& { return e.posterior(); });
}

TPsi::SelectionStats TPsi::LastSelectionStats() const
{
    return forward([](const auto& e) { return e.stats(); });
}

} // namespace psi

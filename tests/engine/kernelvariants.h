#pragma once
// The engine's checks on every build of the vector kernels (engine/kernels.h),
// the ones this machine would not pick included: a value-parameterised test
// over KernelVariant forces each build for its run and skips, visibly, a
// build this processor cannot run.
#include "engine/kernels.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace psi {

// Forces a build of the kernels for its lifetime.  Declared a friend by
// KernelVariantSwitch: the one way to force a build, and only tests have it.
struct ForcedKernelVariant {
    explicit ForcedKernelVariant(KernelVariant v) { KernelVariantSwitch::force(&v); }
    ~ForcedKernelVariant() { KernelVariantSwitch::force(nullptr); }
    ForcedKernelVariant(const ForcedKernelVariant&) = delete;
    ForcedKernelVariant& operator=(const ForcedKernelVariant&) = delete;
};

} // namespace psi

namespace kernels {

inline constexpr psi::KernelVariant kAll[] = {psi::KernelVariant::X86_64, psi::KernelVariant::Avx2,
                                              psi::KernelVariant::Avx512};

inline std::string Name(psi::KernelVariant v)
{
    switch (v) {
    case psi::KernelVariant::X86_64:
        return "x86_64";
    case psi::KernelVariant::Avx2:
        return "avx2_fma";
    case psi::KernelVariant::Avx512:
        return "avx512";
    }
    return "unknown";
}

inline std::string ParamName(const ::testing::TestParamInfo<psi::KernelVariant>& p) { return Name(p.param); }

// The fixture of a test run once per build: the build forced for the test,
// or the test skipped with the reason.
class OnEveryVariant : public ::testing::TestWithParam<psi::KernelVariant> {
protected:
    void SetUp() override
    {
        if (!psi::KernelVariantRuns(GetParam()))
            GTEST_SKIP() << "this processor cannot run the " << Name(GetParam()) << " kernels";
        forced_.emplace(GetParam());
    }
    void TearDown() override { forced_.reset(); }

private:
    std::optional<psi::ForcedKernelVariant> forced_;
};

} // namespace kernels

// Instantiates the value-parameterised suite `suite` over every build.
#define INSTANTIATE_ON_EVERY_KERNEL_VARIANT(suite) \
    INSTANTIATE_TEST_SUITE_P(Kernels, suite, ::testing::ValuesIn(kernels::kAll), kernels::ParamName)

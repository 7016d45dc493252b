/*
 * Chooses the kernel build from processor feature tests, cached after the first query, unless a
 * process-wide atomic holds a forced one, which is read first.
 */
#include "engine/kernels.h"

#include <atomic>

namespace psi {

namespace {

// Outside the enumerators' values 0 to 2, so one int can hold either a forced build or none.
constexpr int kMachine = -1;
std::atomic<int> g_forced{kMachine};

} // namespace

bool KernelVariantRuns(KernelVariant v)
{
    switch (v) {
    case KernelVariant::X86_64:
        return true;
    case KernelVariant::Avx2:
        return __builtin_cpu_supports("x86-64-v3");
    case KernelVariant::Avx512:
        // x86-64-v3 is needed too: kernels without an AVX-512 build run their AVX2 one under this
        // choice.
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma")
               && __builtin_cpu_supports("x86-64-v3");
    }
    return false;
}

KernelVariant MachineKernelVariant()
{
    static const KernelVariant best = KernelVariantRuns(KernelVariant::Avx512) ? KernelVariant::Avx512
                                      : KernelVariantRuns(KernelVariant::Avx2) ? KernelVariant::Avx2
                                                                               : KernelVariant::X86_64;
    return best;
}

KernelVariant KernelVariantInUse()
{
    // Relaxed order is enough, as the int publishes no other data.
    const int forced = g_forced.load(std::memory_order_relaxed);
    return forced == kMachine ? MachineKernelVariant() : static_cast<KernelVariant>(forced);
}

void KernelVariantSwitch::force(const KernelVariant* v)
{
    g_forced.store(v ? static_cast<int>(*v) : kMachine, std::memory_order_relaxed);
}

} // namespace psi

#pragma once
// Which build of the choice's vector kernels runs.
//
// The double-precision screens (screen.cpp) and the general choice's sums
// and logarithms (general.cpp) are built for plain x86-64, for AVX2 with FMA
// (x86-64-v3) and, for the screens, for AVX-512.  The program runs the best
// build the processor has, decided once per process; the kernels ask
// KernelVariantInUse() on every call and run that build.
//
// The builds give the same choices: the AVX2 and AVX-512 screens add the
// same fused products in the same order (the same bits), the plain screen
// rounds each product separately (other last bits, within the proven bound
// of screen-bound.md, and the exact 80-bit path decides the choice); the
// general kernels do the same operations lane by lane in every build.
namespace psi {

enum class KernelVariant {
    X86_64,  // plain x86-64: SSE2
    Avx2,    // x86-64-v3: AVX2, FMA, BMI2; the general kernels' "avx2" build
    Avx512,  // AVX-512F with FMA for the screens, the AVX2 build elsewhere
};

// Whether this processor (and system) can run the build.
bool KernelVariantRuns(KernelVariant v);
// The best build this processor runs: what the program uses.
KernelVariant MachineKernelVariant();
// The build the kernels run now: the machine's, unless a test has forced
// another (tests/engine/kernelvariants.h; production code has no way to).
KernelVariant KernelVariantInUse();

class KernelVariantSwitch {
    // The only way to force a build: a helper of the tests.
    friend struct ForcedKernelVariant;
    // Forces `v` for the whole process (null: the machine's again).  Only
    // between selections: a running kernel may read it.
    static void force(const KernelVariant* v);
};

} // namespace psi

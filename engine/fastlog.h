#pragma once
// The logarithms of the exact engine's entropies (engine/exactengine.h).
//
// XLnX is the term of the literal loops and of the tables built from the
// response table: the library's logl, then the product.  LnForEntropy is
// the natural logarithm of the fast entropy loop, bit-identical to glibc's
// logl: on x86-64 glibc computes logl(x) for |x - 1| > 0.29 (the double 0.29) as
// ln 2 * log2 x with the x87 instruction fyl2x, and near 1 with fyl2xp1.
// Issuing fyl2x inline for the first case saves the call and the wrapper's
// checks, which is most of the cost of SelectNextX; every other argument goes
// to logl itself.  A test compares the two over many arguments.
#include "model/model.h"

#include <cmath>

namespace psi {

// x * ln x for x > 0, else +0: logarithm first, then the product; zero
// probabilities add nothing.
inline Real XLnX(Real x) { return x > 0 ? logl(x) * x : 0.0L; }

inline Real LnForEntropy(Real x)
{
#if defined(__x86_64__) && defined(__GNUC__)
    if (fabsl(x - 1.0L) > static_cast<Real>(0.29)) {
        Real r;
        __asm__("fldln2\n\tfxch\n\tfyl2x" : "=t"(r) : "0"(x) : "st(1)");
        return r;
    }
#endif
    return logl(x);
}

} // namespace psi

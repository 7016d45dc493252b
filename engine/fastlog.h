#pragma once
// Natural logarithm for the entropy loop, bit-identical to glibc's logl.
//
// On x86-64 glibc computes logl(x) for |x - 1| > 0.29 (the double 0.29) as
// ln 2 * log2 x with the x87 instruction fyl2x, and near 1 with fyl2xp1.
// Issuing fyl2x inline for the first case saves the call and the wrapper's
// checks, which is most of the cost of SelectNextX; every other argument goes
// to logl itself.  A test compares the two over many arguments.
#include "model/model.h"

#include <cmath>

namespace psi {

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

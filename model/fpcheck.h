#pragma once
// Floating-point error checking for the numerics.
//
// The numerics run with the FPU's traps masked; an invalid operation, a
// division by zero or an overflow only sets a sticky flag.  Each numeric
// routine opens an FpCheck and calls done() before it returns: a raised flag
// becomes a psi::FloatingPointError naming the routine, so a NaN or infinity
// never leaks silently and no signal ever ends the program.  Underflow and
// inexact results stay quiet.  Checks nest: flags raised before the routine
// started are put back when it finishes cleanly.
#include <cfenv>
#include <stdexcept>
#include <string>

namespace psi {

class FloatingPointError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr int kTrappedFlags = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW;

class FpCheck {
public:
    explicit FpCheck(const char* routine);
    FpCheck(const FpCheck&) = delete;
    FpCheck& operator=(const FpCheck&) = delete;
    // Throws FloatingPointError if the routine raised a trapped flag.
    void done();

private:
    const char* routine_;
    std::fexcept_t saved_;
};

// Text for the trapped flags in `flags`, e.g. "invalid operation, overflow".
std::string describeFpFlags(int flags);

// Throws FloatingPointError for `routine` if `flags` holds a trapped flag;
// used where the flags were collected on another thread.
void throwIfFpFlags(int flags, const char* routine);

} // namespace psi

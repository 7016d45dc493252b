/*
 * Brackets a numeric routine: the constructor saves and clears the sticky flags, done() tests what
 * was raised since, and a trapped flag becomes an exception whose text names it.
 */
#include "model/fpcheck.h"

namespace psi {

FpCheck::FpCheck(const char* routine) : routine_(routine)
{
    std::fegetexceptflag(&saved_, kTrappedFlags);
    std::feclearexcept(kTrappedFlags);
}

void FpCheck::done()
{
    const int raised = std::fetestexcept(kTrappedFlags);
    // Overwrites the three flags with their state at construction, hence after the test; throwing
    // last leaves the caller's flags restored even on an error.
    std::fesetexceptflag(&saved_, kTrappedFlags);
    throwIfFpFlags(raised, routine_);
}

std::string describeFpFlags(int flags)
{
    std::string text;
    auto add = [&](int flag, const char* name) {
        if (flags & flag) {
            if (!text.empty())
                text += ", ";
            text += name;
        }
    };
    add(FE_INVALID, "invalid operation");
    add(FE_DIVBYZERO, "division by zero");
    add(FE_OVERFLOW, "overflow");
    return text;
}

void throwIfFpFlags(int flags, const char* routine)
{
    if (flags & kTrappedFlags)
        throw FloatingPointError(std::string("Floating-point error in ") + routine + ": "
                                 + describeFpFlags(flags));
}

} // namespace psi

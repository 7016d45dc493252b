/*
 * Writes the spread of the four estimates as CSV fields or as text lines. Both forms go through
 * eachValue, so they share one order of values, which kSpreadColumns has to match.
 */
#include "analysis/spread.h"

#include "formats/text.h"

namespace psi {

const char* const kSpreadColumns =
    "EstMean_sd,EstMean_lo,EstMean_hi,EstSigma_sd,EstSigma_lo,EstSigma_hi,"
    "EstJND_sd,EstJND_lo,EstJND_hi,EstCrtrn_sd,EstCrtrn_lo,EstCrtrn_hi";

namespace {

struct Named {
    const char* name;
    const TSpread* spread;
};

// Calls fn twelve times, with sd, lo and hi for each estimate in turn.
template <typename Fn>
void eachValue(const TIntervals& r, Fn fn)
{
    for (const Named& n : {Named{"EstMean", &r.Mean}, Named{"EstSigma", &r.Sigma}, Named{"EstJND", &r.JND},
                           Named{"EstCrtrn", &r.Crtrn}}) {
        fn(std::string(n.name) + "_sd", n.spread->sd);
        fn(std::string(n.name) + "_lo", n.spread->lo);
        fn(std::string(n.name) + "_hi", n.spread->hi);
    }
}

} // namespace

std::string SpreadCsv(const TIntervals& r)
{
    std::string out;
    // The leading comma lets a caller append the result straight after another field.
    eachValue(r, [&](const std::string&, Real v) { out += ',' + CsvReal(v); });
    return out;
}

std::string SpreadLines(const TIntervals& r)
{
    std::string out;
    eachValue(r, [&](const std::string& name, Real v) { out += name + ' ' + CsvReal(v) + '\n'; });
    return out;
}

} // namespace psi

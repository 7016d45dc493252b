/*
 * Turns the JSON text of a procedure into a Procedure, and a Procedure back into one canonical
 * text whose SHA-256 identifies it. ParseProcedure works in stages that rely on the ones before:
 * size and NUL checks, a SAX pass for repeated keys and numbers out of range, the DOM parse, the
 * schema, and last ProcedureProblem for the rules that span several fields. The first stage that
 * objects ends the parse with a ProcedureError that starts with the name the caller gave. DesignOf
 * then turns a procedure that passed into the grid and choice settings of the engine. The parsed
 * schema is shared by the validator and by the wording of refusals.
 */
#include "formats/procedure.h"

// g++ 12 at -O3 warns about valijson's string handling as it inlines
// std::string::replace (a false positive, GCC bug 105329); the warning is
// about the standard library's code, not this file's.
#pragma GCC diagnostic ignored "-Wrestrict"

#include "formats/keynames.h"
#include "formats/text.h"
#include "generated/procedure_schema.h"
#include "io/smallfile.h"
#include "model/fpcheck.h"
#include "model/model.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validator.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <set>
#include <vector>

namespace psi {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

[[noreturn]] void refuse(const std::string& name, const std::string& what)
{
    throw ProcedureError(name + ": " + what);
}

// Parsed on the first call and kept until the program ends, so the pointers schemaNodeAt returns
// into it stay valid.
const Json& schemaJson()
{
    static const Json schema = Json::parse(ProcedureSchemaText());
    return schema;
}

const valijson::Schema& schema()
{
    static const std::unique_ptr<valijson::Schema> parsed = [] {
        auto s = std::make_unique<valijson::Schema>();
        valijson::SchemaParser parser;
        valijson::adapters::NlohmannJsonAdapter adapter(schemaJson());
        parser.populateSchema(adapter, *s);
        return s;
    }();
    return *parsed;
}

// The schema's node for the value at `pointer` (object keys only), with
// "$ref"s followed; nullptr when there is none.
const Json* schemaNodeAt(const std::vector<std::string>& pointer)
{
    const Json* node = &schemaJson();
    auto resolve = [](const Json* n) {
        // Dropping the "#" leaves a JSON pointer: "#/definitions/range" is looked up as
        // "/definitions/range". The loop also follows a reference that leads to another one.
        while (n && n->contains("$ref")) {
            const std::string ref = n->at("$ref").get<std::string>();  // "#/definitions/range"
            n = &schemaJson().at(Json::json_pointer(ref.substr(1)));
        }
        return n;
    };
    // The node is resolved before each step down, since a "$ref" node has no "properties" of its
    // own. Array indices are not looked up here, so the caller has to strip them first.
    for (const std::string& key : pointer) {
        node = resolve(node);
        if (!node->contains("properties") || !node->at("properties").contains(key))
            return nullptr;
        node = &node->at("properties").at(key);
    }
    return resolve(node);
}

// {"grid", "mean"} becomes "/grid/mean"; no keys at all means the whole document, "/".
std::string pointerText(const std::vector<std::string>& keys)
{
    std::string out;
    for (const std::string& k : keys)
        out += "/" + k;
    return out.empty() ? "/" : out;
}

// The first thing valijson found wrong, as "/pointer: reason" in the
// schema's words.
std::string schemaRefusal(const valijson::ValidationResults& results)
{
    for (const auto& error : results) {
        const std::string& d = error.description;
        if (d.rfind("Failed to validate", 0) == 0)
            continue;  // the parents of the error that says what is wrong
        // The bracketed entries of the context are the keys on the way to the error; entries
        // without brackets, such as the one for the root, are dropped.
        std::vector<std::string> keys;
        for (const std::string& c : error.context)
            if (c.size() > 2 && c.front() == '[' && c.back() == ']')
                keys.push_back(c.substr(1, c.size() - 2));
        // The key a message names sits between the last two quotes.
        auto quoted = [&d] {
            const std::size_t last = d.rfind('\'');
            const std::size_t first = last == std::string::npos ? last : d.rfind('\'', last - 1);
            return first == std::string::npos ? std::string() : d.substr(first + 1, last - first - 1);
        };
        // This error is reported at the object that holds the key, so its context stops one level
        // short and the key has to be taken from the message.
        if (d.rfind("Object contains a property that could not be validated", 0) == 0) {
            keys.push_back(quoted());
            return pointerText(keys) + ": unknown key";
        }
        if (d.rfind("Missing required property", 0) == 0) {
            keys.push_back(quoted());
            return pointerText(keys) + ": missing";
        }
        // An array item: the message is the array's.
        while (!keys.empty() && !keys.back().empty() && std::isdigit(static_cast<unsigned char>(keys.back()[0])))
            keys.pop_back();
        // Where the schema describes its demand in "x-must", that wording replaces the
        // validator's; otherwise the validator's description is passed on as it is.
        const Json* node = schemaNodeAt(keys);
        if (node && node->contains("x-must"))
            return pointerText(keys) + ": must be " + node->at("x-must").get<std::string>();
        return pointerText(keys) + ": " + d;
    }
    // Reached when the results hold nothing but errors of parents, or no error.
    return "/: does not follow the schema";
}

// A first pass over the text that the DOM parse cannot make: it knows the
// JSON pointer of each value, so a number beyond a double and a key given
// twice (which the DOM parse would take silently, the last one winning) are
// refused where they are.  Other syntax errors are left to the DOM parse's
// message.
class PointerPass final : public nlohmann::json_sax<Json> {
public:
    // "/pointer: reason" for what this pass refuses, else nullopt.
    std::optional<std::string> refusal;

    // A scalar needs no check of its own here, but it still has to move the index of an enclosing
    // array on. Returning true lets the parser continue; false stops it.
    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override
    {
        // The parent's index is not moved until this object closes, so a refusal inside it still
        // points at the right item.
        frames_.push_back({false, 0, {}, {}});
        return true;
    }
    bool key(string_t& k) override
    {
        Frame& f = frames_.back();
        // The key is stored before the duplicate test because pointer() reads it: a second "mean"
        // inside "grid" is refused as "/grid/mean: given twice". The parser hands over keys with
        // their escapes decoded, so two spellings of one key count as the same.
        f.key = k;
        if (!f.keys.insert(k).second) {
            refusal = pointer() + ": given twice";
            return false;
        }
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override
    {
        frames_.push_back({true, 0, {}, {}});
        return true;
    }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string& token, const nlohmann::detail::exception& e) override
    {
        // The parser reports a number too large for a double with this exception type. For other
        // errors `refusal` stays empty, which tells ParseProcedure to let the DOM parse explain
        // them.
        if (dynamic_cast<const nlohmann::detail::out_of_range*>(&e))
            refusal = pointer() + ": the number " + Printable(token) + " is out of range";
        return false;
    }

private:
    // One open object or array. Objects use `key` and `keys`, arrays use `index`.
    struct Frame {
        bool array;
        std::size_t index; // of the next item
        std::string key;   // the last key
        std::set<std::string> keys;
    };
    // The open containers, outermost first; empty before and after the top-level value.
    std::vector<Frame> frames_;

    // The pointer of the value now read (RFC 6901: "~" as "~0", "/" as "~1").
    std::string pointer() const
    {
        std::string out;
        // An object whose last key is "answer_keys" holding an array at index 1 gives
        // "/answer_keys/1". An array's index still belongs to the item being read, as value()
        // moves it on afterwards.
        for (const Frame& f : frames_) {
            out += '/';
            if (f.array) {
                out += std::to_string(f.index);
                continue;
            }
            for (const char c : f.key)
                out += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
        }
        return Printable(out.empty() ? "/" : out);
    }
    // Called when a value is complete. An object's position is its last key, so nothing moves
    // there.
    bool value()
    {
        if (!frames_.empty() && frames_.back().array)
            ++frames_.back().index;
        return true;
    }
    bool close()
    {
        // The container must be popped first: it is itself a value of its parent, and value() has
        // to advance the parent's index, not its own.
        frames_.pop_back();
        return value();
    }
};

// Relies on the schema having checked that the three keys are there. Other keys are ignored, so a
// lapse grid with a "prior" can be read with it too.
ValueRange rangeOf(const Json& j)
{
    return {j.at("from").get<double>(), j.at("to").get<double>(), j.at("step").get<double>()};
}

// The number of values from..to in steps, when they step evenly onto `to`.
std::optional<int> evenCount(const ValueRange& r)
{
    // Written as a negation so that a step that is not a number is refused too. `to` equal to
    // `from` is allowed and gives one value.
    if (!(r.step > 0) || r.to < r.from)
        return std::nullopt;
    const double steps = (r.to - r.from) / r.step;
    // Decimal steps are rarely exact in binary, so the quotient may miss a whole number by a tiny
    // relative error. From 0 to 1 in steps of 0.1 gives 10 steps and 11 values; in steps of 0.3 it
    // gives 3.33 and is refused. The upper limit also keeps the cast to int in range.
    const double whole = std::round(steps);
    if (std::fabs(steps - whole) > 1e-9 * std::max(1.0, whole) || whole > 100000)
        return std::nullopt;
    return static_cast<int>(whole) + 1;
}

// Whole numbers are written as integers ("200", not "200.0").
OrderedJson number(double v)
{
    // Below 9e15 each whole double converts exactly to an integer. So 200 and 200.0 in a file lead
    // to the same canonical text, and minus zero is written as 0.
    if (std::floor(v) == v && std::fabs(v) < 9e15)
        return static_cast<long long>(v);
    return v;
}

OrderedJson rangeCanonical(const ValueRange& r)
{
    return {{"from", number(r.from)}, {"to", number(r.to)}, {"step", number(r.step)}};
}

} // namespace

// 0 stands for a range that does not step evenly, so code that uses the count as a size or takes
// the last value needs ProcedureProblem to have passed first.
int ValueRange::count() const
{
    return evenCount(*this).value_or(0);
}

Procedure DefaultProcedure()
{
    return Procedure{};
}

namespace {

// The parameters a marginal choice can be interested in, in the order of
// the canonical text.
struct InterestName {
    const char* name;
    unsigned bit;
};
constexpr InterestName kInterestNames[] = {
    {"mean", Design::kMean}, {"sigma", Design::kSigma}, {"criterion", Design::kCrtrn}, {"lapse", Design::kLapse}};

} // namespace

// Expects a procedure that ProcedureProblem accepts: an uneven range would become an axis of 0
// points. An axis carries no end value, as the count implies it.
Design DesignOf(const Procedure& p)
{
    auto axis = [](const ValueRange& r) {
        return TGridAxis{r.count(), static_cast<Real>(r.from), static_cast<Real>(r.step)};
    };
    Design d;
    d.mean = axis(p.mean);
    d.sigma = axis(p.sigma);
    d.crtrn = axis(p.criterion);
    d.x = axis(p.comparisons);
    d.trialsPerSeries = p.trialsPerSeries;
    d.lapse = static_cast<Real>(p.lapse);
    if (p.lapseGrid)
        d.lapses = axis(*p.lapseGrid);
    // The weights need not add up to 1 in the file; they are divided by their sum here. Weights 1,
    // 1 and 2 become 0.25, 0.25 and 0.5. Without weights the design's own default stays.
    if (!p.lapsePrior.empty()) {
        Real total = 0.0L;
        for (const double w : p.lapsePrior)
            total = total + static_cast<Real>(w);
        for (const double w : p.lapsePrior)
            d.lapsePrior.push_back(static_cast<Real>(w) / total);
    }
    if (p.chooseByMarginal) {
        d.chooseBy = Design::ChooseBy::Marginal;
        // Cleared first, because the loop can add parameters but not remove those the Design
        // starts with.
        d.interest = 0;
        for (const InterestName& known : kInterestNames)
            if (std::find(p.interest.begin(), p.interest.end(), known.name) != p.interest.end())
                d.interest |= known.bit;
    }
    return d;
}

// One long double for each of the three answers at each grid point and comparison. Starting with
// 3.0 makes the whole product a double, so large counts cannot overflow an int. With 10 values on
// each of the four axes and 16-byte long doubles it comes to 480000 bytes.
double ResponseTableBytes(const Procedure& p)
{
    return 3.0 * p.mean.count() * p.sigma.count() * p.criterion.count() * p.comparisons.count()
        * static_cast<double>(sizeof(long double));
}

namespace {

// An engine's posterior and its work: the grid times the lapse values, a
// few copies of each.
double PosteriorBytes(const Procedure& p)
{
    // A fixed lapse rate counts as one value. As above, the leading 8.0 keeps the product out of
    // int arithmetic.
    const double lapses = p.lapseGrid ? p.lapseGrid->count() : 1;
    return 8.0 * p.mean.count() * p.sigma.count() * p.criterion.count() * lapses * static_cast<double>(sizeof(long double));
}

// Answers that contradict each other (a comparison called longer, then a
// shorter one called longer still) leave no grid point possible, and the
// stimulus choice fails, unless some grid point keeps every answer possible
// at every comparison.  The likeliest such point has the largest Sigma (and
// lapse rate) and a Mean in the middle of the comparisons; its least likely
// answer is at the first or the last comparison.  "Possible" means that
// `trials` such answers cannot shrink its posterior below the smallest long
// double (ln of which is about -11356).
std::optional<std::string> AnswerRuledOut(const Procedure& p)
{
    const Real sigma = static_cast<Real>(p.sigma.value(p.sigma.count() - 1));
    const Real lapse =
        p.lapseGrid ? static_cast<Real>(p.lapseGrid->value(p.lapseGrid->count() - 1)) : static_cast<Real>(p.lapse);
    const double middle = (p.comparisons.from + p.comparisons.to) / 2;
    // Index of the grid Mean at or just below the middle, kept inside the grid; the loop tries its
    // upper neighbour as well. With comparisons from 100 to 300 and Means from 150 in steps of 20,
    // (200 - 150) / 20 = 2.5 gives indices 2 and 3.
    const int below =
        std::clamp(static_cast<int>(std::floor((middle - p.mean.from) / p.mean.step)), 0, p.mean.count() - 1);
    // In the order of `probs` below (less, equal, more); the two must change together, or the
    // message names the wrong answer.
    static constexpr const char* kAnswers[] = {"St.1 > St.2", "St.1 = St.2", "St.1 < St.2"};
    struct Worst {
        Real prob = -1.0L;
        int answer = 0;
        double x = 0, mean = 0, criterion = 0;
    } best; // the grid point whose least likely answer is likeliest
    for (const int i : {below, std::min(below + 1, p.mean.count() - 1)})
        for (int k = 0; k < p.criterion.count(); ++k) {
            Worst worst;
            // Above the range of a probability, so the first answer looked at replaces it. `best`
            // starts at -1 for the opposite reason: even a point whose worst answer has
            // probability 0 replaces it, and the message has a point to show.
            worst.prob = 2.0L;
            for (const double x : {p.comparisons.from, p.comparisons.to}) {
                // Zeros stand for impossible answers: when the model throws, they remain and the
                // grid point counts as one that rules answers out.
                Real probs[3] = {0.0L, 0.0L, 0.0L};
                try {
                    const AnswerProbs a = ModelProbs(static_cast<Real>(x), static_cast<Real>(p.mean.value(i)), sigma,
                                                     static_cast<Real>(p.criterion.value(k)));
                    probs[0] = WithLapse(a.less, lapse);
                    probs[1] = WithLapse(a.equal, lapse);
                    probs[2] = WithLapse(a.more, lapse);
                } catch (const FloatingPointError&) {
                    // A Sigma so small that the model overflows: no answer is possible.
                }
                for (int answer = 0; answer < 3; ++answer)
                    if (probs[answer] < worst.prob)
                        worst = {probs[answer], answer, x, p.mean.value(i), p.criterion.value(k)};
            }
            if (worst.prob > best.prob)
                best = worst;
        }
    constexpr Real kLeast = -11000.0L;
    // Compared as logarithms, since the power itself could underflow. A probability of 1e-100 has
    // a logarithm of about -230.3: 40 trials give -9210 and pass, 50 give -11513 and are refused.
    // The test for above 0 comes first, so the logarithm of 0 is not taken.
    if (best.prob > 0.0L && static_cast<Real>(p.trialsPerSeries) * std::log(best.prob) > kLeast)
        return std::nullopt;
    char text[400];
    std::snprintf(text, sizeof text,
                  "no grid point keeps every answer possible (at best, at Mean %g, Sigma %g and criterion %g, "
                  "the answer \"%s\" at the comparison %g has a probability of %.3Lg): answers that contradict "
                  "each other would leave no grid point possible and the session would fail; widen the Sigma "
                  "grid or add a lapse rate (/model/lapse)",
                  best.mean, p.sigma.value(p.sigma.count() - 1), best.criterion, kAnswers[best.answer], best.x,
                  best.prob);
    return std::string(text);
}

} // namespace

std::optional<std::string> ProcedureProblem(const Procedure& p, ProcedureOrigin origin)
{
    // A recorded procedure belongs to a run that has already taken place, so the rules that
    // concern running a session (a criterion above 0, answers ruled out, usable answer keys) are
    // left out for it. The rules on ranges and sizes still hold, as an analysis builds the same
    // grid.
    const bool recorded = origin == ProcedureOrigin::Recorded;
    const struct {
        const char* pointer;
        const ValueRange& range;
    } ranges[] = {{"/stimulus/comparisons", p.comparisons},
                  {"/grid/mean", p.mean},
                  {"/grid/sigma", p.sigma},
                  {"/grid/criterion", p.criterion}};
    // These come first because the checks below use count() and divide by the step of the Mean,
    // which mean something only for even ranges.
    for (const auto& r : ranges)
        if (!evenCount(r.range))
            return std::string(r.pointer) + ": must run from \"from\" up to \"to\" in whole steps of \"step\"";
    if (p.sigma.from <= 0)
        return std::string("/grid/sigma/from: must be above 0");
    if (!recorded && p.criterion.to <= 0)
        return std::string(
            "/grid/criterion: must reach above 0: with a criterion of 0 alone the answer "
            "\"St.1 = St.2\" is impossible and the session fails at its first choice");
    if (p.lapseGrid && !evenCount(*p.lapseGrid))
        return std::string("/model/lapse: must run from \"from\" up to \"to\" in whole steps of \"step\"");
    // Must follow the check of the lapse grid's steps: an uneven grid has a count of 0, and the
    // message would then ask for 0 weights.
    if (p.lapseGrid && !p.lapsePrior.empty() && int(p.lapsePrior.size()) != p.lapseGrid->count())
        return "/model/lapse/prior: must have one weight for each of the " + std::to_string(p.lapseGrid->count())
            + " lapse values";
    if (p.chooseByMarginal && p.interest.empty())
        return std::string("/interest: the marginal choice needs the parameters of interest, e.g. [\"mean\", \"sigma\"]");
    if (!p.chooseByMarginal && !p.interest.empty())
        return std::string("/interest: only for \"choose_by\": \"marginal\"");
    if (!p.lapseGrid && std::find(p.interest.begin(), p.interest.end(), "lapse") != p.interest.end())
        return std::string("/interest: \"lapse\" needs a lapse grid (\"model\": {\"lapse\": {\"from\", \"to\", \"step\"}})");
    if (PosteriorBytes(p) > kMaxResponseTableBytes) {
        // The lapse grid is named only when it is what makes it too large.
        Procedure withoutLapses = p;
        // Tried again on a copy without the lapse grid. If that fits, the lapse values are to
        // blame and the message points there; if not, the main grid is.
        withoutLapses.lapseGrid.reset();
        if (p.lapseGrid && PosteriorBytes(withoutLapses) <= kMaxResponseTableBytes)
            return std::string(
                "/model/lapse: the grid with its lapse values is too large for the posterior (at most 1 GiB)");
        return std::string("/grid: the grid is too large for the posterior (at most 1 GiB)");
    }
    if (const auto ruledOut = recorded ? std::nullopt : AnswerRuledOut(p))
        return "/grid: " + *ruledOut;
    if (p.minTrials > p.trialsPerSeries)
        return "/stopping/min_trials: must be at most the trials of a series (" + std::to_string(p.trialsPerSeries)
            + ")";
    if (p.answerKeys && !recorded) {
        const auto& names = *p.answerKeys;
        for (std::size_t i = 0; i < names.size(); ++i) {
            const std::string at = "/answer_keys/" + std::to_string(i) + ": \"" + Printable(names[i]) + "\" ";
            if (const auto problem = AnswerKeyNameProblem(names[i]))
                return at + *problem;
            // Canonical spellings are compared, so "a" and "A", or "Insert" and "Ins", count as
            // one key. The earlier names have already passed the name check, so two unknown names
            // cannot match here as two empty results.
            for (std::size_t earlier = 0; earlier < i; ++earlier)
                if (CanonicalAnswerKey(names[earlier]) == CanonicalAnswerKey(names[i]))
                    return at + "is the same key as /answer_keys/" + std::to_string(earlier) + " (\""
                        + Printable(names[earlier]) + "\")";
        }
    }
    // Not covered by the posterior check above, which does not count the comparisons. Without a
    // lapse grid the table is the larger of the two from three comparisons on: 3 x 3 = 9 against 8
    // values per grid point.
    const double bytes = ResponseTableBytes(p);
    if (bytes > kMaxResponseTableBytes) {
        char size[64];
        std::snprintf(size, sizeof size, "%.1f GiB", bytes / (1024.0 * 1024 * 1024));
        return std::string("/grid: the grid and the comparisons need a response table of ") + size
            + " (at most 1 GiB)";
    }
    return std::nullopt;
}

Procedure ParseProcedure(std::string_view text, const std::string& name, ProcedureOrigin origin)
{
    if (text.size() > kMaxProcedureBytes)
        refuse(name, "larger than " + std::to_string(kMaxProcedureBytes / 1024) + " KiB, too large for a procedure");
    // The parser would stop at a NUL byte and take what came before.
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos)
        refuse(name, "holds a NUL byte (at byte " + std::to_string(nul + 1) + "), not text");
    PointerPass pass;
    // The returned success flag is not needed: a refusal is kept in the pass, and a plain syntax
    // error comes up again in the parse below.
    Json::sax_parse(text, &pass);
    if (pass.refusal)
        refuse(name, *pass.refusal);
    Json j;
    try {
        j = Json::parse(text);
    } catch (const Json::exception& e) {
        refuse(name, JsonRefusal("JSON", e.what()));
    }
    valijson::Validator validator;
    valijson::ValidationResults results;
    valijson::adapters::NlohmannJsonAdapter adapter(j);
    if (!validator.validate(schema(), adapter, &results))
        refuse(name, Printable(schemaRefusal(results)));

    // From here on the reads count on the schema: at() and get() would throw the JSON library's
    // own exception, not a ProcedureError, for a missing key or a wrong type. Optional keys go
    // through value() or contains().
    Procedure p;
    p.name = j.at("name").get<std::string>();
    p.description = j.value("description", std::string());
    p.seriesCount = j.at("series").at("count").get<int>();
    p.trialsPerSeries = j.at("series").at("trials").get<int>();
    const Json& s = j.at("stimulus");
    p.unit = s.at("unit").get<std::string>() == "arcmin" ? Procedure::Unit::Arcmin : Procedure::Unit::Px;
    p.standard = s.at("standard").get<double>();
    p.comparisons = rangeOf(s.at("comparisons"));
    p.positionJitterPx = s.at("position_jitter_px").get<int>();
    const Json& t = j.at("timing_ms");
    // Filled by position, so the order must be that of the members of Timing.
    p.timingMs = {t.at("blank_before").get<int>(), t.at("standard").get<int>(), t.at("gap").get<int>(),
                  t.at("comparison").get<int>(), t.at("blank_after").get<int>()};
    const Json& g = j.at("grid");
    p.mean = rangeOf(g.at("mean"));
    p.sigma = rangeOf(g.at("sigma"));
    p.criterion = rangeOf(g.at("criterion"));
    if (j.contains("model")) {
        const Json& lapse = j.at("model").at("lapse");
        // "lapse" has three forms: an object is a grid of rates, a number is one fixed rate, and
        // null leaves the default.
        if (lapse.is_object()) {
            p.lapseGrid = rangeOf(lapse);
            if (lapse.contains("prior"))
                p.lapsePrior = lapse.at("prior").get<std::vector<double>>();
        }
        else if (!lapse.is_null())
            p.lapse = lapse.get<double>();
    }
    p.chooseByMarginal = j.value("choose_by", std::string("joint")) == "marginal";
    if (j.contains("interest")) {
        // In one order, so that the same choice has one text and one hash.
        for (const InterestName& known : kInterestNames)
            for (const Json& v : j.at("interest"))
                if (v.get<std::string>() == known.name)
                    p.interest.emplace_back(known.name);
    }
    const Json& stop = j.at("stopping");
    p.minTrials = stop.at("min_trials").get<int>();
    if (stop.contains("interval")) {
        const Json& i = stop.at("interval");
        p.stopInterval = Procedure::IntervalTarget{i.at("parameter").get<std::string>(), i.at("level").get<double>(),
                                                   i.at("width").get<double>()};
    }
    p.observerSeesPosterior = j.at("observer_sees_posterior").get<bool>();
    // null leaves the keys unset, which is different from naming three. The names are kept as
    // typed and are checked in ProcedureProblem.
    if (!j.at("answer_keys").is_null()) {
        const Json& k = j.at("answer_keys");
        p.answerKeys = std::array<std::string, 3>{k.at(0).get<std::string>(), k.at(1).get<std::string>(),
                                                  k.at(2).get<std::string>()};
    }
    if (!j.at("seed").is_null()) {
        // Checked here: the schema's minimum would read a seed above 2^63 as
        // a negative 64-bit integer.
        if (!j.at("seed").is_number_unsigned())
            refuse(name, "/seed: must be " + schemaJson().at("properties").at("seed").at("x-must").get<std::string>());
        p.seed = j.at("seed").get<std::uint64_t>();
    }
    // Comes last because its rules compare fields with each other, such as min_trials with the
    // trials of a series.
    if (const auto problem = ProcedureProblem(p, origin))
        refuse(name, *problem);
    return p;
}

Procedure ReadProcedureFile(const std::string& path)
{
    std::string reason;
    const std::optional<std::string> text = ReadBoundedFile(path, kMaxProcedureBytes, &reason);
    // Recognises the size limit by the opening words of ReadBoundedFile's reason; if that wording
    // changes, the addition is silently lost.
    if (!text)
        refuse(Printable(path), reason.rfind("more than ", 0) == 0 ? reason + ", too large for a procedure" : reason);
    return ParseProcedure(*text, Printable(path));
}

// The hash is taken over this text, so the order of the keys, the indentation and the way numbers
// are written are all part of a procedure's identity. Changing one of them changes the hash of
// procedures that stayed the same. The ordered JSON type is needed to keep the keys in the order
// they are set here.
std::string CanonicalProcedureText(const Procedure& p)
{
    OrderedJson j;
    j["psi3_procedure"] = 1;
    j["name"] = p.name;
    j["description"] = p.description;
    j["series"] = {{"count", p.seriesCount}, {"trials", p.trialsPerSeries}};
    j["stimulus"] = {{"unit", p.unit == Procedure::Unit::Arcmin ? "arcmin" : "px"},
                     {"standard", number(p.standard)},
                     {"comparisons", rangeCanonical(p.comparisons)},
                     {"position_jitter_px", p.positionJitterPx}};
    const Procedure::Timing& t = p.timingMs;
    j["timing_ms"] = {{"blank_before", t.blankBefore},
                      {"standard", t.standard},
                      {"gap", t.gap},
                      {"comparison", t.comparison},
                      {"blank_after", t.blankAfter}};
    j["grid"] = {{"mean", rangeCanonical(p.mean)},
                 {"sigma", rangeCanonical(p.sigma)},
                 {"criterion", rangeCanonical(p.criterion)}};
    // Written only with lapses: a procedure without keeps the text (and
    // the hash) it had before the key existed.
    if (p.lapseGrid) {
        j["model"] = {{"lapse", rangeCanonical(*p.lapseGrid)}};
        if (!p.lapsePrior.empty()) {
            // Written as given, not normalised: weights 1, 1 and 2, 2 make the same design in
            // DesignOf but have different hashes.
            OrderedJson weights = OrderedJson::array();
            for (const double w : p.lapsePrior)
                weights.push_back(number(w));
            j["model"]["lapse"]["prior"] = weights;
        }
    }
    else if (p.lapse != 0)
        j["model"] = {{"lapse", number(p.lapse)}};
    // The joint choice is left out, so a file that spells out "joint" and one without the key have
    // the same text.
    if (p.chooseByMarginal) {
        j["choose_by"] = "marginal";
        j["interest"] = p.interest;
    }
    j["stopping"] = {{"min_trials", p.minTrials}};
    if (p.stopInterval)
        j["stopping"]["interval"] = {{"parameter", p.stopInterval->parameter},
                                     {"level", number(p.stopInterval->level)},
                                     {"width", number(p.stopInterval->width)}};
    j["observer_sees_posterior"] = p.observerSeesPosterior;
    // Unset keys and seed are written as null rather than omitted, the form ParseProcedure reads
    // back as unset.
    j["answer_keys"] = p.answerKeys ? OrderedJson(*p.answerKeys) : OrderedJson(nullptr);
    j["seed"] = p.seed ? OrderedJson(*p.seed) : OrderedJson(nullptr);
    return j.dump(2) + "\n";
}

std::string Sha256Hex(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // EVP_Digest returns 1 on success. Throwing here keeps an unfilled digest from being taken for
    // a hash.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        // High half of the byte first, in lowercase: 0xAF becomes "af". The 32 bytes of SHA-256
        // give 64 characters.
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

// Files that differ in layout or key order share a hash, as both are gone from the canonical text.
// The name and the description are part of it, so changing either gives another hash.
std::string ProcedureSha256(const Procedure& p)
{
    return Sha256Hex(CanonicalProcedureText(p));
}

std::string_view ProcedureSchemaText()
{
    return kProcedureSchema;
}

} // namespace psi

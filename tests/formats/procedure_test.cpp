// The procedure file: the shipped procedures read back as written, the
// default is the experiment as it has always run, and every kind of bad
// file is refused with the JSON pointer and the reason.
#include "formats/procedure.h"
#include "model/records.h"
#include "tests/support/testfiles.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

// Gathers the .json files of the procedures directory, leaving out those with "schema" in their
// name, which are not procedures to parse. A file added to the directory is picked up by the tests
// without an edit here.
std::vector<fs::path> shippedProcedures()
{
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(PSI3_PROCEDURES_DIR))
        if (e.path().extension() == ".json" && e.path().filename().string().find("schema") == std::string::npos)
            files.push_back(e.path());
    // directory_iterator gives entries in no set order; sorting makes the order of the trace
    // output the same on each run.
    std::sort(files.begin(), files.end());
    return files;
}

TEST(Procedure, EveryShippedProcedureReadsBackAsWritten)
{
    const std::vector<fs::path> files = shippedProcedures();
    // Without this floor an empty or wrong directory would let the loop below pass without testing
    // anything.
    ASSERT_GE(files.size(), 3u);
    for (const fs::path& f : files) {
        SCOPED_TRACE(f.string());
        // The text is read separately from the parse, so the comparison is against the bytes on
        // disk, white space included.
        const std::string text = slurp(f.string());
        const psi::Procedure p = psi::ParseProcedure(text, f.string());
        // Shipped in their canonical form, so the hash of a session's copy
        // is the file's.
        EXPECT_EQ(psi::CanonicalProcedureText(p), text);
        // Parsing and writing must be inverse to each other: what the canonical text says has to
        // lead back to an equal Procedure, compared field by field by its operator== and not by
        // text.
        EXPECT_EQ(psi::ParseProcedure(psi::CanonicalProcedureText(p), "again"), p);
    }
    // The default exists twice, built into the program and as a file. Changing one without the
    // other fails here.
    EXPECT_EQ(psi::ReadProcedureFile(std::string(PSI3_PROCEDURES_DIR) + "/default.json"), psi::DefaultProcedure());
}

// A lapse rate is part of the model, the text and the hash; without one
// (null or 0) the procedure is the one it was before the key existed.
TEST(Procedure, ALapseRateIsInTheModelAndTheHash)
{
    using Json = nlohmann::ordered_json;
    // ordered_json keeps the keys in the order of the text, so j is the default procedure with its
    // layout intact and each test edits only the keys it is about.
    Json j = Json::parse(psi::CanonicalProcedureText(psi::DefaultProcedure()));
    // A braced list whose elements are all pairs starting with a string becomes a JSON object, so
    // this sets model to {"lapse": 0.02} and replaces whatever model held before.
    j["model"] = {{"lapse", 0.02}};
    // dump() without an indent writes one compact line, so this also shows that the parser takes
    // layouts other than the canonical one.
    const psi::Procedure p = psi::ParseProcedure(j.dump(), "lapse");
    EXPECT_EQ(p.lapse, 0.02);
    // The expected value is converted from the double 0.02. A long double literal 0.02L could
    // differ in its last bits where Real is wider than double, and the comparison is exact.
    EXPECT_EQ(psi::DesignOf(p).lapse, static_cast<psi::Real>(0.02));
    // sameModel must tell the two designs apart by the lapse alone, since nothing else was changed
    // from the default.
    EXPECT_FALSE(psi::DesignOf(p).sameModel(psi::DefaultDesign()));
    // Pins the exact layout, two spaces per level. The hash is taken over this text, so a change
    // of white space would change the hash of a procedure that is otherwise the same.
    EXPECT_NE(psi::CanonicalProcedureText(p).find("\"model\": {\n    \"lapse\": 0.02\n  }"), std::string::npos);
    EXPECT_EQ(psi::ParseProcedure(psi::CanonicalProcedureText(p), "again"), p);
    EXPECT_NE(psi::ProcedureSha256(p), psi::ProcedureSha256(psi::DefaultProcedure()));
    for (const Json& none : {Json(nullptr), Json(0)}) {
        // The model key stays in the text with a lapse of null or 0, and the result must still
        // equal the default, which shows that both spellings of "no lapses" end in the same value.
        j["model"]["lapse"] = none;
        EXPECT_EQ(psi::ParseProcedure(j.dump(), "none"), psi::DefaultProcedure()) << none.dump();
    }
}

// A lapse grid and the marginal choice reach the design, and the text
// keeps the parameters of interest in one order.
TEST(Procedure, ALapseGridAndTheMarginalChoiceReachTheDesign)
{
    using Json = nlohmann::ordered_json;
    Json j = Json::parse(psi::CanonicalProcedureText(psi::DefaultProcedure()));
    // From 0 to 0.06 in steps of 0.02 is three steps and so four lapse values: 0, 0.02, 0.04 and
    // 0.06.
    j["model"] = {{"lapse", {{"from", 0}, {"to", 0.06}, {"step", 0.02}}}};
    j["choose_by"] = "marginal";
    // Two plain strings in braces become a JSON array, not an object. They are given in the
    // reverse of the canonical order on purpose, for the check of the text further down.
    j["interest"] = {"lapse", "mean"};
    const psi::Procedure p = psi::ParseProcedure(j.dump(), "grid");
    const psi::Design d = psi::DesignOf(p);
    EXPECT_EQ(d.lapses.n, 4);
    // Values are computed as a multiple of the step and not by adding it up, so the last one is
    // exactly 3 times 0.02 in Real. Rounding in any other way would break this exact comparison.
    EXPECT_EQ(d.lapses.value(3), static_cast<psi::Real>(0.02) * 3);
    // With a grid the single lapse rate stays 0; the rates to be used are in lapses.
    EXPECT_EQ(d.lapse, 0.0L);
    // grid() does not count the lapse dimension, cells() does: each of the four lapse values has a
    // whole grid of its own. Buffers for the posterior must be sized by cells().
    EXPECT_EQ(d.cells(), 4 * d.grid());
    EXPECT_EQ(d.chooseBy, psi::Design::ChooseBy::Marginal);
    // The parameters of interest are kept as a set of bits, so the order in which the file lists
    // them is lost here and cannot influence the design.
    EXPECT_EQ(d.interest, unsigned(psi::Design::kMean | psi::Design::kLapse));
    EXPECT_TRUE(d.general());
    const std::string text = psi::CanonicalProcedureText(p);
    // The file said lapse first, the text says mean first. This fixed order is what makes equal
    // choices give equal hashes.
    EXPECT_NE(text.find("\"interest\": [\n    \"mean\",\n    \"lapse\"\n  ]"), std::string::npos) << text;
    EXPECT_EQ(psi::ParseProcedure(text, "again"), p);
    // The same two parameters the other way round must give the same hash as p.
    j["interest"] = {"mean", "lapse"};
    EXPECT_EQ(psi::ProcedureSha256(psi::ParseProcedure(j.dump(), "reordered")), psi::ProcedureSha256(p));

    // A given prior: the weights normalised, the prior over the cells theirs.
    j["model"]["lapse"]["prior"] = {1, 1, 1, 5};
    const psi::Procedure weighted = psi::ParseProcedure(j.dump(), "weighted");
    // The round trip has to keep the weights as well, or a recorded procedure would come back with
    // another prior.
    EXPECT_EQ(psi::ParseProcedure(psi::CanonicalProcedureText(weighted), "again"), weighted);
    const psi::Design w = psi::DesignOf(weighted);
    // An ASSERT, because the next line reads element 3 and must not run on a shorter vector.
    ASSERT_EQ(w.lapsePrior.size(), 4u);
    EXPECT_EQ(w.lapsePrior[3], 5.0L / 8.0L);
    const std::vector<psi::Real> prior = psi::PriorOf(w);
    ASSERT_EQ(prior.size(), std::size_t(w.cells()));
    // The share of a lapse value is spread evenly over the grid() cells that belong to it. The
    // first cell belongs to a weight of 1 and gets 1/8 divided by grid(), the last belongs to the
    // weight of 5 and gets 5/8 divided by grid(). The comparison is exact, so the order of the two
    // divisions matters.
    EXPECT_EQ(prior[0], 1.0L / 8.0L / psi::Real(w.grid()));
    EXPECT_EQ(prior.back(), 5.0L / 8.0L / psi::Real(w.grid()));
    // Without weights, as in d, each cell holds the same UniformPriorValue, and the vector has one
    // entry per cell.
    EXPECT_EQ(psi::PriorOf(d), std::vector<psi::Real>(std::size_t(d.cells()), psi::UniformPriorValue(d)));
    // Two weights for four lapse values: the count has to match the grid, and a short list is
    // refused rather than filled up.
    j["model"]["lapse"]["prior"] = {1, 1};
    EXPECT_THROW(psi::ParseProcedure(j.dump(), "short"), psi::ProcedureError);
}

TEST(Procedure, TheHashIsSha256OfTheCanonicalText)
{
    // Checks the digest function itself against the well-known SHA-256 values for "abc" and for
    // empty input, as 64 lower-case hex digits.
    EXPECT_EQ(psi::Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(psi::Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// One change to the default's text per case, and what the refusal says.
TEST(Procedure, BadFilesAreRefusedWithThePointerAndTheReason)
{
    using Json = nlohmann::ordered_json;
    // Parsed once and copied for each case, so that one edit cannot leak into the next.
    const Json base = Json::parse(psi::CanonicalProcedureText(psi::DefaultProcedure()));
    struct Case {
        const char* what;
        // Changes the copy of the default in place; the keys it does not touch stay valid, so the
        // refusal can only come from the edit.
        std::function<void(Json&)> edit;
        // The start of the message after the file name. It may stop early, so a case can leave out
        // the rest of a long reason.
        const char* said;
    };
    // The numbers sit just outside the limits where that is possible: 41 minimum trials against 40
    // in a series, and a lapse grid from 0 to 0.06 in steps of 0.025, which would be 2.4 steps.
    // The Mean range from 170 to 230 in steps of 0.01 has 6001 values, which is what drives the
    // response table to 8.9 GiB.
    const Case cases[] = {
        {"a pause too long", [](Json& j) { j["timing_ms"]["gap"] = 70000; },
         "/timing_ms/gap: must be a whole number from 0 to 60000"},
        {"a pause of text", [](Json& j) { j["timing_ms"]["standard"] = "2s"; },
         "/timing_ms/standard: must be a whole number from 0 to 60000"},
        {"an unknown key", [](Json& j) { j["timing_ms"]["fixation"] = 300; }, "/timing_ms/fixation: unknown key"},
        {"an unknown key at the top", [](Json& j) { j["colour"] = "red"; }, "/colour: unknown key"},
        {"a key missing", [](Json& j) { j["series"].erase("trials"); }, "/series/trials: missing"},
        {"another version", [](Json& j) { j["psi3_procedure"] = 2; }, "/psi3_procedure: must be 1"},
        {"a unit not known", [](Json& j) { j["stimulus"]["unit"] = "mm"; }, "/stimulus/unit: must be \"px\" or"},
        {"no series", [](Json& j) { j["series"]["count"] = 0; }, "/series/count: must be a whole number from 1 to 8"},
        {"a step of 0", [](Json& j) { j["grid"]["mean"]["step"] = 0; },
         "/grid/mean/step: must be a number above 0"},
        {"a range that does not step onto its end", [](Json& j) { j["stimulus"]["comparisons"]["to"] = 231; },
         "/stimulus/comparisons: must run from \"from\" up to \"to\" in whole steps"},
        {"a range backwards", [](Json& j) { j["grid"]["criterion"] = {{"from", 21}, {"to", 1}, {"step", 1}}; },
         "/grid/criterion: must run from"},
        {"a Sigma of 0", [](Json& j) { j["grid"]["sigma"]["from"] = 0; }, "/grid/sigma/from: must be above 0"},
        {"a grid too large",
         [](Json& j) { j["grid"]["mean"] = {{"from", 170}, {"to", 230}, {"step", 0.01}}; },
         "/grid: the grid and the comparisons need a response table of 8.9 GiB (at most 1 GiB)"},
        {"more trials before stopping than in a series", [](Json& j) { j["stopping"]["min_trials"] = 41; },
         "/stopping/min_trials: must be at most the trials of a series (40)"},
        {"a stopping rule on an unknown parameter",
         [](Json& j) { j["stopping"]["interval"] = {{"parameter", "lapse"}, {"level", 0.95}, {"width", 4}}; },
         "/stopping/interval/parameter: must be \"mean\""},
        {"two keys", [](Json& j) { j["answer_keys"] = {"Left", "Right"}; },
         "/answer_keys: must be null or three different key names"},
        {"a key twice", [](Json& j) { j["answer_keys"] = {"Left", "Left", "Right"}; },
         "/answer_keys: must be null or three different key names"},
        {"a negative seed", [](Json& j) { j["seed"] = -1; }, "/seed: must be null or a whole number"},
        {"a lapse of a half", [](Json& j) { j["model"] = {{"lapse", 0.5}}; },
         "/model/lapse: must be null (no lapses), the share of trials answered at random"},
        {"a lapse grid up to a half", [](Json& j) { j["model"] = {{"lapse", {{"from", 0}, {"to", 0.5}, {"step", 0.1}}}}; },
         "/model/lapse: must be null (no lapses)"},
        {"a lapse grid in uneven steps",
         [](Json& j) { j["model"] = {{"lapse", {{"from", 0}, {"to", 0.06}, {"step", 0.025}}}}; },
         "/model/lapse: must run from \"from\" up to \"to\" in whole steps of \"step\""},
        {"a marginal choice of nothing", [](Json& j) { j["choose_by"] = "marginal"; },
         "/interest: the marginal choice needs the parameters of interest"},
        {"parameters of interest for the joint choice", [](Json& j) { j["interest"] = {"mean"}; },
         "/interest: only for \"choose_by\": \"marginal\""},
        {"the lapse of interest without a lapse grid",
         [](Json& j) { j["choose_by"] = "marginal"; j["interest"] = {"mean", "lapse"}; },
         "/interest: \"lapse\" needs a lapse grid"},
        {"an unknown parameter of interest",
         [](Json& j) { j["choose_by"] = "marginal"; j["interest"] = {"jnd"}; }, "/interest"},
        {"an unknown way to choose", [](Json& j) { j["choose_by"] = "best"; },
         "/choose_by: must be \"joint\" (the expected entropy of the whole posterior) or \"marginal\""},
        {"a name with a newline", [](Json& j) { j["name"] = "a\nb"; }, "/name: must be 1 to 64 letters"},
        {"a Mean grid too large for the posterior",
         [](Json& j) {
             // 60001 Mean values. The response table would be too large as well, so the expected
             // message also fixes the order of the checks: the posterior is looked at first.
             j["grid"]["mean"] = {{"from", 170}, {"to", 230}, {"step", 0.001}};
         },
         "/grid: the grid is too large for the posterior (at most 1 GiB)"},
        {"lapse values that make the posterior too large",
         [](Json& j) {
             // The same 6001 Mean values as in the case of the response table, where the posterior
             // still fitted. Five lapse values (0 to 0.4 by 0.1) multiply it by five, so the
             // pointer names the lapse and not the grid.
             j["grid"]["mean"] = {{"from", 170}, {"to", 230}, {"step", 0.01}};
             j["model"] = {{"lapse", {{"from", 0}, {"to", 0.4}, {"step", 0.1}}}};
         },
         "/model/lapse: the grid with its lapse values is too large for the posterior"},
        {"keys the window uses",
         [](Json& j) {
             // The keys are checked in the order of the list, and the first that cannot be used is
             // the one reported, at index 0.
             j["answer_keys"] = {"Space", "Return", "Enter"};
         },
         "/answer_keys/0: \"Space\" cannot answer: the window uses Space itself"},
        {"Enter",
         [](Json& j) {
             // The message quotes the key as the file spells it and then names it as the window
             // does, so the lookup has to ignore case without changing the text.
             j["answer_keys"] = {"Left", "enter", "Right"};
         },
         "/answer_keys/1: \"enter\" cannot answer: the window uses Enter itself"},
        {"Escape by its long name",
         [](Json& j) {
             // The long name has to be resolved to the key called Esc before it is compared with
             // the window's own keys; comparing strings would let it through.
             j["answer_keys"] = {"Left", "Down", "Escape"};
         },
         "/answer_keys/2: \"Escape\" cannot answer: the window uses Esc itself"},
        {"one key in three spellings",
         [](Json& j) {
             // Here the three strings differ, so only a comparison of the keys they stand for
             // finds the repeat. The later entry is reported against the earlier one, and the
             // first pair found, 1 against 0, ends the check.
             j["answer_keys"] = {"Left", "left", "LEFT"};
         },
         "/answer_keys/1: \"left\" is the same key as /answer_keys/0 (\"Left\")"},
        {"one key by two names",
         [](Json& j) {
             // Del is a different key, so the pair found is 2 against 1: the message must point at
             // the entry that really matches and not simply at the first.
             j["answer_keys"] = {"Del", "Ins", "insert"};
         },
         "/answer_keys/2: \"insert\" is the same key as /answer_keys/1 (\"Ins\")"},
        {"a key of the keypad",
         [](Json& j) {
             // A name outside the accepted table is refused, not guessed at or taken as ordinary
             // text.
             j["answer_keys"] = {"KP_1", "Down", "Right"};
         },
         "/answer_keys/0: \"KP_1\" is not the name of one key the answers can use"},
        {"a key with a modifier",
         [](Json& j) {
             // An answer is a single key press, so a combination is refused even though D alone
             // would be a key.
             j["answer_keys"] = {"Left", "Ctrl+D", "Right"};
         },
         "/answer_keys/1: \"Ctrl+D\" is not the name of one key"},
    };
    for (const Case& c : cases) {
        Json j = base;
        c.edit(j);
        // Only ProcedureError counts as a refusal. Another exception leaves the loop and fails the
        // whole test.
        try {
            psi::ParseProcedure(j.dump(), "p.json");
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const psi::ProcedureError& e) {
            // rfind with position 0 can match only at the start, so this is a test for a prefix:
            // the message has to begin with the name passed to ParseProcedure, then the pointer
            // and the reason.
            EXPECT_EQ(std::string(e.what()).rfind(std::string("p.json: ") + c.said, 0), 0u)
                << c.what << ": " << e.what();
        }
    }
}

// Text the JSON parser would take wrongly or give up on without saying
// where: each refused with the pointer of the value.
TEST(Procedure, NumbersOutOfRangeKeysTwiceAndNulBytesAreRefusedWhereTheyAre)
{
    // These cases are made by editing text, because a parsed Json object can hold neither the same
    // key twice nor a number such as 1e400.
    const std::string canonical = psi::CanonicalProcedureText(psi::DefaultProcedure());
    // Replaces the first occurrence of from in a fresh copy of the canonical text.
    auto replaced = [&canonical](const std::string& from, const std::string& to) {
        std::string text = canonical;
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        // If from was not found, replace throws std::out_of_range for the position npos, so a
        // change of the canonical layout stops the test instead of leaving a case without its
        // edit.
        return text.replace(at, from.size(), to);
    };
    // The search text of the first case runs on to "sigma" so that it hits the range of the Mean,
    // the one the pointer names. In the case of "a/b~c" the pointer escapes "/" as ~1 and "~" as
    // ~0, as JSON Pointer requires; its repeat is reported although the key is unknown too. The
    // NUL case starts with a complete "{}", so the byte must be found even behind valid JSON, and
    // it is counted from 1.
    const struct {
        const char* what;
        std::string text;
        const char* said;
    } cases[] = {
        {"a number beyond a double",
         replaced("\"to\": 230,\n      \"step\": 2\n    },\n    \"sigma\"",
                  "\"to\": 1e400,\n      \"step\": 2\n    },\n    \"sigma\""),
         "p.json: /grid/mean/to: the number 1e400 is out of range"},
        {"a negative one", replaced("\"seed\": null", "\"seed\": -1e309"),
         "p.json: /seed: the number -1e309 is out of range"},
        {"one in an array", replaced("\"answer_keys\": null", "\"answer_keys\": [\"Left\", 1e999, \"Right\"]"),
         "p.json: /answer_keys/1: the number 1e999 is out of range"},
        {"a key twice", replaced("\"standard\": 200,", "\"standard\": 200,\n    \"standard\": 210,"),
         "p.json: /stimulus/standard: given twice"},
        {"a key twice at the top", replaced("\"seed\": null", "\"seed\": null, \"name\": \"other\""),
         "p.json: /name: given twice"},
        {"a key of the pointer's own characters twice",
         replaced("\"psi3_procedure\": 1,", "\"a/b~c\": {\"x\": 1, \"x\": 2},"), "p.json: /a~1b~0c/x: given twice"},
        {"a NUL byte", "{}" + std::string(1, '\0') + canonical, "p.json: holds a NUL byte (at byte 3), not text"},
    };
    for (const auto& c : cases) {
        try {
            psi::ParseProcedure(c.text, "p.json");
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const psi::ProcedureError& e) {
            // Unlike the table above, the whole message is compared.
            EXPECT_EQ(std::string(e.what()), c.said) << c.what;
        } catch (const std::exception& e) {
            // An exception of another type, such as one from the JSON library, is a failure of
            // this case, and the remaining cases still run.
            ADD_FAILURE() << c.what << ": " << e.what();
        }
    }
}

// Answer keys in any case, by any name Qt gives the key; the file keeps
// them as written (and its hash).
TEST(Procedure, AnswerKeysAreReadInAnyCase)
{
    psi::Procedure p;
    // The last key is a single backslash, which the JSON text has to escape and the parser has to
    // turn back. "pgdown" must come back in lower case, since the comparison is with p as written.
    p.answerKeys = std::array<std::string, 3>{"a", "pgdown", "\\"};
    EXPECT_EQ(psi::ParseProcedure(psi::CanonicalProcedureText(p), "keys"), p);
    // Covers a high function key, a long name in lower case and a digit given as a string.
    p.answerKeys = std::array<std::string, 3>{"F24", "delete", "0"};
    EXPECT_EQ(psi::ParseProcedure(psi::CanonicalProcedureText(p), "keys"), p);
}

// A procedure a session recorded before the answer keys' table and the
// grid check stays readable (its data are not lost); as a file to run it is
// refused.
TEST(Procedure, ARecordedProcedureIsReadWithoutTheChecksOfNewRuns)
{
    // Two procedures with one fault each, so that each check is shown to be left out for recorded
    // ones and applied to files.
    psi::Procedure keys;
    keys.answerKeys = std::array<std::string, 3>{"Space", "Return", "Print"};
    psi::Procedure grid;
    grid.sigma = {0.5, 1, 0.5};
    for (const psi::Procedure& p : {keys, grid}) {
        const std::string text = psi::CanonicalProcedureText(p);
        // The origin Recorded skips these checks but the result still has to equal the procedure
        // that was written.
        EXPECT_EQ(psi::ParseProcedure(text, "recorded", psi::ProcedureOrigin::Recorded), p);
        // Without an origin argument the strict checks apply, so a caller has to ask for the
        // lenient reading explicitly.
        EXPECT_THROW(psi::ParseProcedure(text, "file"), psi::ProcedureError);
    }
}

// Goes through ReadProcedureFile and real files, where the tests above hand text to the parser.
// Each refusal must start with the path of the file.
TEST(Procedure, FilesThatAreNotProceduresAreRefusedUnread)
{
    const TempDir dir;
    const struct {
        const char* what;
        std::string text;
        const char* said;
    } cases[] = {
        {"not JSON", "{\"psi3_procedure\": 1,", "not JSON"},
        {"an array", "[1, 2]", "/: must be"},
        {"too large", std::string(psi::kMaxProcedureBytes + 1, ' '), "too large for a procedure"},
    };
    for (const auto& c : cases) {
        // Each case overwrites the same file in the temporary directory.
        const std::string path = dir.path + "/p.json";
        spit(path, c.text);
        try {
            psi::ReadProcedureFile(path);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const psi::ProcedureError& e) {
            // The reason may stand anywhere in the message, but the check after it requires the
            // path at the very start.
            EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << c.what << ": " << e.what();
            EXPECT_EQ(std::string(e.what()).rfind(path, 0), 0u) << e.what();
        }
    }
    // A file that cannot be opened gives the same exception type as a bad one, so callers need a
    // single handler.
    EXPECT_THROW(psi::ReadProcedureFile(dir.path + "/missing.json"), psi::ProcedureError);
}

} // namespace

namespace {

// Seeds from 0 to the largest 64-bit value read back as given.
TEST(Procedure, SeedsOfEveryWidthReadBack)
{
    // The last seed is 2 to the power 64, less 1. It would change if it passed through a double,
    // which holds 53 bits exactly, or through a signed 64-bit integer.
    for (const std::uint64_t seed : {std::uint64_t(0), std::uint64_t(7), std::uint64_t(18446744073709551615ull)}) {
        psi::Procedure p;
        p.seed = seed;
        EXPECT_EQ(psi::ParseProcedure(psi::CanonicalProcedureText(p), "p").seed, seed);
    }
    std::string text = psi::CanonicalProcedureText(psi::Procedure{});
    // The 12 characters replaced are exactly "seed": null. The new number is one more than the
    // largest 64-bit value and must be refused, neither wrapped round to 0 nor rounded.
    text.replace(text.find("\"seed\": null"), 12, "\"seed\": 18446744073709551616");
    EXPECT_THROW(psi::ParseProcedure(text, "p"), psi::ProcedureError);
}

} // namespace

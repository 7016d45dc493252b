// The tools' command lines read into options, without running a program:
// each refusal in the tool's words, and what a good command line asks for.
#include "apps/cli/analyze.h"
#include "apps/cli/simulate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using psi::cli::Refusal;

// argv for a parser: the program's name, then `args`.
std::vector<const char*> argvOf(const char* program, const std::vector<std::string>& args)
{
    // The pointers refer to the strings in `args`, which must outlive the result. No null pointer
    // ends the list, so a parser has to go by the count.
    std::vector<const char*> argv{program};
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    return argv;
}

// What `parse` makes of the command line PROGRAM ARGS.
template <class Parse>
auto parseLine(Parse parse, const char* program, const std::vector<std::string>& args)
{
    // Kept in a named variable so that the pointers stay valid throughout the parse. The return
    // type is whatever options type the parser gives, which lets both tools share this helper.
    const std::vector<const char*> argv = argvOf(program, args);
    return parse(static_cast<int>(argv.size()), argv.data());
}

// Gives the refusal's text and sets `kind`. An accepted line gives "(accepted)", which matches no
// expected message, and leaves `kind` as the caller set it. Other exceptions pass through and fail
// the test.
template <class Parse>
std::string refusalOf(Parse parse, const char* program, const std::vector<std::string>& args, Refusal::Kind& kind)
{
    try {
        parseLine(parse, program, args);
    } catch (const Refusal& r) {
        kind = r.kind();
        return r.what();
    }
    return "(accepted)";
}

// The analyze test compares the whole message, the simulate test only its beginning. `args` must
// not be empty, since failures are labelled with its first entry.
struct RefusedLine {
    std::vector<std::string> args;
    std::string message;
};

TEST(AnalyzeOptions, EachRefusalInTheToolsWords)
{
    // An option at the end of the line lacks its value, and an empty string counts as lacking too,
    // even with a file name after it. "--bids root" alone is complete as an option but leaves no
    // data file.
    const std::vector<RefusedLine> cases = {
        {{"--level"}, "--level needs a number"},
        {{"--bids"}, "--bids needs a folder"},
        {{"--bids", "root", "--authors"}, "--authors needs names"},
        {{"--bids", "root", "--participant"}, "--participant needs a label"},
        {{"--bids", "root", "--license"}, "--license needs a license identifier"},
        {{"--bids", "root", "--participants"}, "--participants needs a file name"},
        {{"--bids", "root", "--participants", "", "f.csv"}, "--participants needs a file name"},
        {{"--bids", "root"}, "no trial data file given"},
        {{"--procedure"}, "--procedure needs a file name"},
        {{"--plot"}, "--plot needs a file name"},
        {{"--plot", "", "f.txt"}, "--plot needs a file name"},
        {{"--procedure", "", "f.txt"}, "--procedure needs a file name"},
        {{"--level", "0.3", "f.txt"}, "--level must be a number within 0.5..0.999, got '0.3'"},
        {{"--csv"}, "no results file given"},
    };
    for (const RefusedLine& c : cases) {
        // Starts as a kind that is not expected, so the Usage check passes only if the refusal set
        // it.
        Refusal::Kind kind = Refusal::Kind::Failure;
        EXPECT_EQ(refusalOf(psi::cli::ParseAnalyzeOptions, "psi3-analyze", c.args, kind), c.message) << c.args[0];
        EXPECT_EQ(kind, Refusal::Kind::Usage) << c.args[0];
    }
}

TEST(AnalyzeOptions, AcceptedLinesSayWhatToDo)
{
    using O = psi::cli::AnalyzeOptions;
    // --csv and --partial take no value, so "a.txt" is the first file; the files keep the order of
    // the command line.
    const O csv = parseLine(psi::cli::ParseAnalyzeOptions, "psi3-analyze",
                            {"--csv", "--level", "0.9", "--partial", "a.txt", "b.csv"});
    EXPECT_EQ(csv.action, O::Action::Analyze);
    EXPECT_EQ(csv.format, O::Format::Csv);
    // An exact comparison: the text must be read to the same double as the literal 0.9.
    EXPECT_EQ(csv.level, 0.9);
    EXPECT_TRUE(csv.partial);
    EXPECT_EQ(csv.files, (std::vector<std::string>{"a.txt", "b.csv"}));

    // The names are split at the semicolon and the blank after it is dropped, while blanks inside
    // a name stay.
    const O bids = parseLine(psi::cli::ParseAnalyzeOptions, "psi3-analyze",
                             {"--bids", "root", "--authors", "A. One; B. Two", "run.csv"});
    EXPECT_EQ(bids.action, O::Action::Bids);
    EXPECT_EQ(bids.bids.root, "root");
    EXPECT_EQ(bids.bids.authors, (std::vector<std::string>{"A. One", "B. Two"}));
}

TEST(SimulateOptions, EachRefusalInTheToolsWords)
{
    // The largest seed is 2^64 - 1, so two runs starting there would need one seed more than 64
    // bits can hold. The message therefore writes the last seed as a sum, "+1", instead of working
    // it out.
    const std::vector<RefusedLine> cases = {
        {{"--summarize", "--mean", "3", "a.csv"}, "--summarize takes only CSV files, no other options"},
        {{"--summarize"}, "--summarize needs at least one CSV file"},
        {{"--results", "r.txt", "--runs", "3"}, "--results writes the file of one run; it cannot go with --runs"},
        {{"stray"}, "unexpected argument 'stray'"},
        {{"--mean", "abc"}, "--mean needs a number, got 'abc'"},
        {{"--sigma", "0"}, "--sigma must lie within 1e-6..1e6 pixels, got '0'"},
        {{"--lapse", "1"}, "--lapse must lie within 0 <= P < 1, got '1'"},
        {{"--runs", "0"}, "--runs must be between 1 and 18446744073709551615, got '0'"},
        {{"--runs", "2", "--seed", "18446744073709551615"},
         "the seeds 18446744073709551615..18446744073709551615+1 go beyond 18446744073709551615"},
        {{"--trial-data", "d", "--session", "a-b"}, "--session 'a-b' is not a label: "},
        {{"--procedure", "/nonexistent/p.json"}, "(input)"},
    };
    for (const RefusedLine& c : cases) {
        Refusal::Kind kind = Refusal::Kind::Failure;
        const std::string said = refusalOf(psi::cli::ParseSimulateOptions, "psi3-simulate", c.args, kind);
        // "(input)" is a marker, not a message: a procedure file that cannot be read is refused as
        // Input rather than Usage, and the text only has to name the file.
        if (c.message == "(input)") {  // the file's own reason, not the command line's
            EXPECT_EQ(kind, Refusal::Kind::Input) << said;
            EXPECT_NE(said.find("/nonexistent/p.json"), std::string::npos) << said;
            continue;
        }
        // Only the beginning is compared, because the --session entry stops at the colon and
        // leaves the reason after it open.
        EXPECT_EQ(said.substr(0, c.message.size()), c.message) << c.args[0];
        EXPECT_EQ(kind, Refusal::Kind::Usage) << c.args[0];
    }
}

TEST(SimulateOptions, AcceptedLinesSayWhatToDo)
{
    using O = psi::cli::SimulateOptions;
    // --runs makes this a study, whereas the line with only --seed below is a single run. 201.5 is
    // exact in binary, so the comparison with the long double needs no tolerance.
    const O study = parseLine(psi::cli::ParseSimulateOptions, "psi3-simulate",
                              {"--mean", "201.5", "--seed", "7", "--runs", "3"});
    EXPECT_EQ(study.action, O::Action::Study);
    EXPECT_EQ(study.obs.mean, 201.5L);
    EXPECT_EQ(study.seed, 7u);
    EXPECT_EQ(study.runs, 3u);

    EXPECT_EQ(parseLine(psi::cli::ParseSimulateOptions, "psi3-simulate", {"--seed", "3"}).action, O::Action::Run);

    // With --summarize the file names go into their own list, in the order given.
    const O summary = parseLine(psi::cli::ParseSimulateOptions, "psi3-simulate", {"--summarize", "a.csv", "b.csv"});
    EXPECT_EQ(summary.action, O::Action::Summarize);
    EXPECT_EQ(summary.summarize, (std::vector<std::string>{"a.csv", "b.csv"}));
}

} // namespace

#pragma once
// One whole experiment: two series of trials (40 each in the default design),
// interleaved in a fixed order, and optionally a rule that ends it early.
//
// The run owns the trial cycle and nothing else: the series order, the trial
// number and the state of the current trial; the two engines are handed in
// (the session owns them).  The window, the command-line simulation and
// the replay of a data file after a crash all drive the same object:
//
//   Start()       both engines choose their first stimulus; trial 1 begins
//   Record(ir)    the answer of the current trial goes to its series' engine
//   ChooseNext()  that engine chooses its next stimulus; the next trial begins
//
// Record and ChooseNext are separate steps because the window shows the
// recorded answer (and writes it to disk) before the lengthy choice.  If the
// choice fails, the answer stays recorded and ChooseNext can be called again.
// After the last answer (the 80th in the default design, or the one after
// which the stopping rule holds) no choice follows and the run is finished.
#include "session/series.h"
#include "session/stopping.h"
#include "engine/tpsi.h"

#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace psi {

// A replayed answer whose stimulus or series is not the one the engines
// choose now: the recording belongs to another program version or order.
class ReplayMismatch : public std::runtime_error {
public:
    ReplayMismatch(int trial, const std::string& what) : std::runtime_error(what), trial_(trial) {}
    int trial() const { return trial_; }

private:
    int trial_;
};

class ExperimentRun {
public:
    enum class State { NotStarted, AwaitingAnswer, ChoicePending, Finished };

    // `order` must hold T ones and T twos in [1..2T], T the engines' trials
    // per series; std::invalid_argument otherwise.  Both engines must be
    // fresh (no trials) and of one design.
    ExperimentRun(TPsi& psi1, TPsi& psi2, const SeriesOrderArray& order,
                  std::optional<StoppingRule> stop = std::nullopt);

    void Start();
    AnsweredTrial Record(int ir);
    // `choose` replaces TPsi::SelectNextX (a test makes the choice fail).
    void ChooseNext(const std::function<void(TPsi&)>& choose = {});
    // Record, then ChooseNext unless that was the last answer.
    AnsweredTrial Answer(int ir);

    State state() const { return state_; }
    bool Finished() const { return state_ == State::Finished; }
    int TrialNo() const { return trialNo_; }      // 1..Trials() once started, else 0
    int Trials() const { return static_cast<int>(order_.size()) - 1; }  // the most it can have
    int Answered() const { return answered_; }    // answers recorded so far
    int Series() const;                           // series of trial TrialNo
    TPsi& Current() const;                        // its engine
    const SeriesOrderArray& Order() const { return order_; }
    TPsi& Psi1() const { return psi1_; }
    TPsi& Psi2() const { return psi2_; }
    EndReason Ended() const { return ended_; }
    // The width of the stopping rule's interval after the last answer that
    // checked it (0 before any).
    Real LastIntervalWidth() const { return lastWidth_; }
    const std::optional<StoppingRule>& Stop() const { return stop_; }

private:
    bool stopHolds();
    void require(State s, const char* what) const;

    TPsi& psi1_;
    TPsi& psi2_;
    SeriesOrderArray order_;
    State state_ = State::NotStarted;
    int trialNo_ = 0;
    int answered_ = 0;
    std::optional<StoppingRule> stop_;
    EndReason ended_ = EndReason::NotEnded;
    Real lastWidth_ = 0;
};

// The width of the stopping rule's interval of the combined posterior of two
// engines (their recorded answers).
Real StoppingIntervalWidth(const StoppingRule& rule, const TPsi& psi1, const TPsi& psi2);

// Brings a started, unanswered run up to the recorded answers: each record
// must name the trial, series, record number and stimulus the run has at
// that point, else ReplayMismatch names the first trial that differs.
// `progress(n)` is called after the n-th replayed answer.
void Replay(ExperimentRun& run, std::span<const AnsweredTrial> answers,
            const std::function<void(int)>& progress = {});

} // namespace psi

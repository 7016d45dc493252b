#pragma once
// Stale input.
//
// While the window is busy (the pauses of a trial, an engine's stimulus
// choice) it processes no events, so clicks and key presses made meanwhile
// wait in the queue and would reach whatever control is under the mouse once
// the handler returns, e.g. an answer button that has just appeared.
// discardPendingInput() delivers everything that is queued with all user
// input swallowed, so that only input made after the call can act.
namespace psi {

void discardPendingInput();

} // namespace psi

#pragma once
// What an engine reports about its last selection.

namespace psi {

// Whether the screen's preconditions held, how many stimuli it left (all of
// them when they did not), how many of them the selection evaluated exactly
// (none when one was left), and how many stimuli have been evaluated exactly
// since, on request.
struct SelectionStats {
    bool screened = false;
    int candidates = 0;
    int exact = 0;
    int onRequest = 0;
};

} // namespace psi

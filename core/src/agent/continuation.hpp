#pragma once
// The nudge for a reply that stopped before the work was done.
#include <array>
#include <string_view>

namespace qavo::agent {

// The user message that asks the model to go on.
inline constexpr std::string_view kContinuationPrompt =
    "The task is not yet complete. Continue working.\n\nReview what has been done so far and identify what "
    "still needs to be finished.\nUse tools to make progress \u2014 do not summarise or explain, just act.\n";

// Lower-case phrases that announce work instead of reporting it.
inline constexpr std::array<std::string_view, 15> kIncompletePhrases = {
    "i'll ",    "i will ",     "let me ",     "i need to ", "i should ",
    "next, i",  "first, i",    "now i",       "i'll start", "i'll begin",
    "i'll now", "let's start", "let's begin", "to do this", "i'm going to",
};

}  // namespace qavo::agent

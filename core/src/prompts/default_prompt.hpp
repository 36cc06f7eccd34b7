#pragma once
// The built-in system prompt and the two pieces of it that the prompt slots
// replace. All three are plain text with line feeds only.
#include <string_view>

namespace qavo::prompts {

// The whole built-in prompt, ending with one line feed.
extern const std::string_view DEFAULT_SYSTEM_PROMPT;

// Its first two lines with the line feed after the second: the part a custom
// role takes the place of.
extern const std::string_view DEFAULT_INTRO;

// Its last section, from the "## Response Format" heading through the final
// line feed: the part a custom response style removes.
extern const std::string_view DEFAULT_RESPONSE_FORMAT;

}  // namespace qavo::prompts

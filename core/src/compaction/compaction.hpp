#pragma once
// Keeping a long conversation inside the model's context window: pruning the
// contents of old tool results, and replacing the middle of the conversation
// by a summary the model writes. Both are stateless: they read the
// conversation without changing it and hand back a new one (or nothing) for
// the caller to adopt.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/client.hpp"
#include "llm/message.hpp"
#include "platform/base/error.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::compaction {

using Conversation = std::vector<llm::Message>;

// Tool outputs estimated above this many tokens in total are worth pruning.
inline constexpr std::size_t kPruneTriggerTokens = 40000;
// The newest tool outputs, up to (and including the one crossing) this many
// estimated tokens, are never pruned.
inline constexpr std::size_t kPruneProtectedTokens = 40000;
// Pruning happens only when at least this many estimated tokens can go.
inline constexpr std::size_t kPruneMinimumTokens = 20000;
// Conversations of up to this many messages are never compacted.
inline constexpr std::size_t kCompactionThreshold = 30;
// Fewest messages kept unchanged at the start and at the end.
inline constexpr std::size_t kKeptHeadMessages = 2;
inline constexpr std::size_t kKeptTailMessages = 20;

// The whole content of a pruned tool result.
inline constexpr std::string_view kPrunedOutputMarker =
    "[output pruned \u2014 re-read file or re-run command if needed]";
// What the summary message's text starts with, before the model's summary.
inline constexpr std::string_view kSummaryPrefix =
    "[Context Summary: The following is a summary of earlier conversation]\n";
// The request sent to the model; "{conversation}" is replaced by the text of
// the summarised messages.
extern const std::string_view kSummaryPromptTemplate;

// Estimated tokens of a text: its UTF-8 byte count divided by 4, rounded down.
std::size_t estimate_tokens(std::string_view text);

// A copy of the conversation in which the older tool results have the marker
// as their content, when the tool outputs are estimated above 40000 tokens
// and at least 20000 of them lie beyond the newest protected 40000; nullopt
// when nothing is to be pruned. Never fails.
std::optional<Conversation> prune_tool_outputs(const Conversation& messages);

// A new conversation: the first messages, one user message holding the
// model's summary of the middle, the last messages. The head and tail are at
// least 2 and 20 messages and grow so that no tool call is parted from its
// result. nullopt when the conversation has 30 messages or fewer (or no
// middle is left to summarise); an error "Failed to generate conversation
// summary" over the cause when the model call fails or gives no summary.
// `session_id` appears in log lines only. One non-streaming call on `client`
// with no system prompt and no tools.
rt::Task<Expected<std::optional<Conversation>>> compact_messages(std::string session_id,
                                                                 Conversation messages,
                                                                 std::shared_ptr<llm::LlmClient> client);

}  // namespace qavo::compaction

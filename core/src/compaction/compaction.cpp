#include "compaction/compaction.hpp"

#include <fmt/core.h>

#include <map>
#include <utility>

#include "platform/text/utf8.hpp"
#include "platform/text/whitespace.hpp"
#include "platform/trace/log.hpp"
#include "prompts/render.hpp"

namespace qavo::compaction {

namespace {

using llm::ContentBlock;
using llm::Message;
using llm::ToolResultContent;
using llm::ToolResultContentField;

// The text a tool result is judged by: the plain text, or the text parts
// joined by line feeds (images weigh nothing).
std::string tool_result_text(const ToolResultContentField& content) {
  if (const auto* text = std::get_if<ToolResultContentField::Text>(&content.form)) return *text;
  std::string joined;
  bool first = true;
  for (const ToolResultContent& part : std::get<ToolResultContentField::Parts>(content.form)) {
    const auto* text = std::get_if<ToolResultContent::Text>(&part.kind);
    if (!text) continue;
    if (!first) joined += '\n';
    joined += text->text;
    first = false;
  }
  return joined;
}

struct Candidate {
  std::size_t message = 0;
  std::size_t block = 0;
  std::size_t tokens = 0;
};

// Where the kept head ends and the kept tail begins: the middle is
// [head_end, tail_start).
struct Split {
  std::size_t head_end = 0;
  std::size_t tail_start = 0;
};

// cut[b] is true when a tool call and its result lie on both sides of the
// boundary before message b. A provider rejects a conversation holding a
// result without its call, or a call answered by nothing, so the summary may
// only replace messages between clean boundaries. A result is paired with the
// latest earlier call of its id; calls still waiting for their result (the
// reply just received) and results without any call pair with nothing.
std::vector<bool> cut_boundaries(const Conversation& messages) {
  const std::size_t n = messages.size();
  std::vector<int> depth(n + 2, 0);  // difference array over boundaries 0..n
  std::map<std::string_view, std::size_t> latest_call;
  for (std::size_t i = 0; i < n; ++i) {
    for (const ContentBlock& block : messages[i].content) {
      if (const auto* use = block.get<ContentBlock::ToolUse>()) {
        latest_call[use->id] = i;
      } else if (const auto* result = block.get<ContentBlock::ToolResult>()) {
        auto it = latest_call.find(result->tool_use_id);
        if (it == latest_call.end() || it->second == i) continue;
        ++depth[it->second + 1];  // boundaries call+1 .. result are cut
        --depth[i + 1];
      }
    }
  }
  std::vector<bool> cut(n + 1, false);
  int open = 0;
  for (std::size_t b = 0; b <= n; ++b) {
    open += depth[b];
    cut[b] = open > 0;
  }
  return cut;
}

// The head grows past kKeptHeadMessages and the tail past kKeptTailMessages
// until neither boundary parts a tool call from its result; nullopt when no
// middle is left.
std::optional<Split> find_split(const Conversation& messages) {
  const std::vector<bool> cut = cut_boundaries(messages);
  const std::size_t n = messages.size();
  Split split{kKeptHeadMessages, n - kKeptTailMessages};
  while (split.head_end < n && cut[split.head_end]) ++split.head_end;
  while (split.tail_start > split.head_end && cut[split.tail_start]) --split.tail_start;
  if (split.tail_start <= split.head_end) return std::nullopt;
  return split;
}

std::string conversation_text(const Conversation& messages, Split split) {
  std::string text;
  for (std::size_t i = split.head_end; i < split.tail_start; ++i) {
    if (i > split.head_end) text += "\n\n";
    text += fmt::format("{}: {}", messages[i].role, messages[i].text());
  }
  return text;
}

}  // namespace

std::size_t estimate_tokens(std::string_view text) { return text.size() / 4; }

std::optional<Conversation> prune_tool_outputs(const Conversation& messages) {
  std::vector<Candidate> candidates;
  std::size_t total = 0;
  for (std::size_t m = 0; m < messages.size(); ++m) {
    const auto& blocks = messages[m].content;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      const auto* result = blocks[b].get<ContentBlock::ToolResult>();
      if (!result) continue;
      const std::size_t tokens = estimate_tokens(tool_result_text(result->content));
      if (tokens == 0) continue;  // too small to count or to prune
      candidates.push_back({m, b, tokens});
      total += tokens;
    }
  }
  if (total <= kPruneTriggerTokens) return std::nullopt;

  // Newest first: everything older than the candidate that fills the
  // protected budget is prunable.
  std::size_t protected_tokens = 0;
  std::size_t prunable_tokens = 0;
  std::size_t first_protected = candidates.size();
  while (first_protected > 0 && protected_tokens < kPruneProtectedTokens) {
    protected_tokens += candidates[--first_protected].tokens;
  }
  for (std::size_t i = 0; i < first_protected; ++i) prunable_tokens += candidates[i].tokens;
  if (prunable_tokens < kPruneMinimumTokens) return std::nullopt;

  Conversation pruned = messages;
  for (std::size_t i = 0; i < first_protected; ++i) {
    auto& block =
        std::get<ContentBlock::ToolResult>(pruned[candidates[i].message].content[candidates[i].block].kind);
    block.content = ToolResultContentField(std::string(kPrunedOutputMarker));
  }
  trace::info("Tool output pruning complete",
              {{"pruned_outputs", first_protected}, {"tokens_saved", prunable_tokens}});
  return pruned;
}

rt::Task<Expected<std::optional<Conversation>>> compact_messages(std::string session_id,
                                                                 Conversation messages,
                                                                 std::shared_ptr<llm::LlmClient> client) {
  const std::size_t count = messages.size();
  if (count <= kCompactionThreshold) {
    trace::debug("Session {} has {} messages, no compaction needed (threshold: {})", session_id, count,
                 kCompactionThreshold);
    co_return std::nullopt;
  }
  trace::info("Compacting session {} with {} messages", session_id, count);

  const std::optional<Split> split = find_split(messages);
  if (!split) {
    trace::debug("Session {} has no messages to summarize outside its tool calls", session_id);
    co_return std::nullopt;
  }
  trace::debug("Compaction split: {} initial, {} to summarize, {} recent", split->head_end,
               split->tail_start - split->head_end, count - split->tail_start);

  const prompts::TemplateVars vars{{"conversation", conversation_text(messages, *split)}};
  std::vector<Message> request{Message::user(prompts::render(kSummaryPromptTemplate, vars))};
  const std::optional<std::string> no_system;
  const std::vector<llm::ToolDefinition> no_tools;
  Expected<llm::LlmResponse> reply = co_await client->complete(request, no_system, no_tools);
  if (!reply)
    co_return std::unexpected(std::move(reply.error()).context("Failed to generate conversation summary"));

  std::string summary = reply->text();
  // Adopting an empty summary would throw the middle of the conversation
  // away with nothing in its place; the caller keeps its history instead.
  if (text::trim(summary).empty()) {
    co_return std::unexpected(
        Error("the model's reply holds no summary text").context("Failed to generate conversation summary"));
  }
  trace::debug("Generated summary: {} chars", text::char_count(summary));

  Conversation compacted;
  compacted.reserve(split->head_end + 1 + (count - split->tail_start));
  for (std::size_t i = 0; i < split->head_end; ++i) compacted.push_back(messages[i]);
  compacted.push_back(Message::user(std::string(kSummaryPrefix) + summary));
  for (std::size_t i = split->tail_start; i < count; ++i) compacted.push_back(std::move(messages[i]));
  trace::info("Compaction complete: {} messages -> {} messages", count, compacted.size());
  co_return compacted;
}

}  // namespace qavo::compaction

/*
 * Parses the JSON text of a complete Anthropic reply and maps it to the provider-neutral
 * LlmResponse. map_reply drives it: the read_json overloads fill an AnthropicResponse, with
 * content blocks of unknown type dropped on the way, the record is logged at debug level, and
 * to_llm_response then moves its texts out. That last step splits the blocks into visible content
 * and reasoning, which assistant_message joins again in one message. The logging has to come
 * before the mapping, which consumes the record.
 */
#include "llm/anthropic/reply.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/json/read.hpp"
#include "platform/json/write.hpp"
#include "platform/trace/log.hpp"

namespace qavo::llm::anthropic {
namespace {

// Serves twice: as the tag list for read_variant and as the filter in read_blocks. A kind missing
// here is skipped without an error, so a new kind needs its tag here as well as its reader.
constexpr std::array<std::string_view, 4> kBlockTags = {"text", "tool_use", "thinking", "redacted_thinking"};
constexpr json::TagSpec kBlockTag{"type", "internally tagged enum AnthropicContentBlock", kBlockTags};

// Separates the texts of several reasoning blocks of one reply.
constexpr std::string_view kReasoningSeparator = "\n\n";

// An absent text gives None and an empty one still gives Some, so the log tells the two apart.
std::string debug_text(const std::optional<std::string>& s) {
  return s ? fmt::format("Some({})", json::quote(*s)) : std::string("None");
}
// A reported count of 0 gives Some(0), distinct from a count the provider left out.
std::string debug_count(const std::optional<std::uint64_t>& n) {
  return n ? fmt::format("Some({})", *n) : std::string("None");
}

// One overload per block kind, as std::visit demands: a kind added to the variant does not compile
// until it has one here. Doubled braces are fmt's escape for a literal brace.
struct BlockDebug {
  std::string operator()(const AnthropicContentBlock::Text& t) const {
    return fmt::format("Text {{ text: {} }}", json::quote(t.text));
  }
  std::string operator()(const AnthropicContentBlock::ToolUse& u) const {
    return fmt::format("ToolUse {{ id: {}, name: {}, input: {} }}", json::quote(u.id), json::quote(u.name),
                       json::dump(u.input));
  }
  std::string operator()(const AnthropicContentBlock::Thinking& t) const {
    return fmt::format("Thinking {{ thinking: {} }}", json::quote(t.thinking));
  }
  std::string operator()(const AnthropicContentBlock::RedactedThinking&) const { return "RedactedThinking"; }
};

}  // namespace

// The cache counts may be missing and then stay empty, but a reply without either of the two main
// counts is refused.
json::Status read_json(json::In in, AnthropicUsage& u) {
  return json::RecordReader(in, "struct AnthropicUsage")
      .required("input_tokens", u.input_tokens)
      .required("output_tokens", u.output_tokens)
      .optional("cache_read_input_tokens", u.cache_read_input_tokens)
      .optional("cache_creation_input_tokens", u.cache_creation_input_tokens)
      .read();
}

// The kinds' own fields; the tag is read by read_variant (the reasoning
// kinds are the conversation records' own). Static: found by argument
// lookup from the helper instantiated below.
static json::Status read_json(json::In in, AnthropicContentBlock::Text& t) {
  return json::RecordReader(in, "struct variant AnthropicContentBlock::Text").required("text", t.text).read();
}
// `input` is kept as a JSON value, not interpreted: its shape belongs to the tool.
static json::Status read_json(json::In in, AnthropicContentBlock::ToolUse& u) {
  return json::RecordReader(in, "struct variant AnthropicContentBlock::ToolUse")
      .required("id", u.id)
      .required("name", u.name)
      .required("input", u.input)
      .read();
}

json::Status read_json(json::In in, AnthropicContentBlock& b) {
  return json::read_variant(in, kBlockTag, b.kind);
}

// The blocks of a reply, those of a kind this client does not know (the
// provider's own tool calls and their results, kinds added later) left out,
// as the streamed reply leaves them out.
static json::Status read_blocks(json::In in, std::vector<AnthropicContentBlock>& blocks) {
  if (!in.is_array()) return json::read(in, blocks);  // the reader's own wording
  blocks.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    const json::In block = in[i];
    // Only an object whose "type" is a string can be skipped. Anything else leaves `kind` null and
    // goes on to read_json, so a malformed block is not mistaken for an unknown one: {"type":
    // "new_kind"} is dropped, while {"type": 5} is read on.
    const std::optional<json::In> tag = block.is_object() ? block.find("type") : std::nullopt;
    const json::Text* kind = tag ? tag->string() : nullptr;
    if (kind && std::ranges::find(kBlockTags, std::string_view(*kind)) == kBlockTags.end()) {
      trace::debug("Skipping Anthropic content block of unknown type '{}'", std::string_view(*kind));
      continue;
    }
    AnthropicContentBlock read;
    // `i` is the position in the array as sent, skipped blocks included: a bad block after one
    // unknown block is reported as element 1 although `blocks` is still empty.
    if (json::Status st = read_json(block, read); !st)
      return std::unexpected(in.after_element(i, std::move(st).error()));
    blocks.push_back(std::move(read));
  }
  return {};
}

// Content goes through read_blocks instead of the plain vector reader, so that one block of an
// unknown kind does not cost the whole reply.
json::Status read_json(json::In in, AnthropicResponse& r) {
  return json::RecordReader(in, "struct AnthropicResponse")
      .optional("id", r.id)
      .optional("model", r.model)
      .optional("type", r.response_type)
      .custom("content", json::Presence::required,
              [&r](json::In content) { return read_blocks(content, r.content); })
      .required("stop_reason", r.stop_reason)
      .required("usage", r.usage)
      .read();
}

// Writes out the full texts and tool inputs, so its cost grows with the reply; map_reply calls it
// only when debug logging is on.
std::string debug_string(const AnthropicResponse& r) {
  std::string blocks;
  for (const AnthropicContentBlock& b : r.content) {
    // An empty `blocks` marks the first element; this works because no BlockDebug result is empty.
    if (!blocks.empty()) blocks += ", ";
    blocks += std::visit(BlockDebug{}, b.kind);
  }
  return fmt::format(
      "AnthropicResponse {{ id: {}, model: {}, response_type: {}, content: [{}], stop_reason: {}, usage: "
      "AnthropicUsage {{ input_tokens: {}, output_tokens: {}, cache_read_input_tokens: {}, "
      "cache_creation_input_tokens: {} }} }}",
      debug_text(r.id), debug_text(r.model), debug_text(r.response_type), blocks, json::quote(r.stop_reason),
      r.usage.input_tokens, r.usage.output_tokens, debug_count(r.usage.cache_read_input_tokens),
      debug_count(r.usage.cache_creation_input_tokens));
}

// Keeps the reasoning twice: the blocks whole in `thinking`, redacted ones included, and their
// readable text joined in reasoning_content. Blocks "a", redacted, "b" give "a\n\nb"; with no
// readable block reasoning_content stays nullopt.
Message assistant_message(std::vector<ContentBlock> content, std::vector<ThinkingBlock> thinking) {
  Message out{"assistant", std::move(content), std::nullopt, {}};
  for (const ThinkingBlock& block : thinking) {
    const auto* t = std::get_if<ThinkingBlock::Thinking>(&block.kind);
    if (!t) continue;  // redacted reasoning has no readable text
    std::optional<std::string>& reasoning = out.reasoning_content;
    // Tests whether a readable block came before, not whether its text was empty: "" followed by
    // "b" gives "\n\nb".
    if (reasoning)
      *reasoning += kReasoningSeparator;
    else
      reasoning.emplace();
    *reasoning += t->thinking;
  }
  // Moved only now, since the loop above reads the blocks.
  out.thinking = std::move(thinking);
  return out;
}

// The total is input plus output alone; the cache counts are passed on beside it. With 100 in, 20
// out and 50 read from cache the total is 120.
TokenUsage token_usage(const AnthropicUsage& u) {
  return TokenUsage{u.input_tokens, u.output_tokens, u.input_tokens + u.output_tokens,
                    u.cache_read_input_tokens, u.cache_creation_input_tokens};
}

// Takes the reply by value so that its texts can be moved, not copied. Order is kept within
// content and within reasoning, but how the two were interleaved is lost.
LlmResponse to_llm_response(AnthropicResponse reply, const ReplyOrigin& origin, std::uint64_t duration_ms) {
  std::vector<ContentBlock> content;
  std::vector<ThinkingBlock> thinking;
  for (AnthropicContentBlock& block : reply.content) {
    std::visit(
        [&](auto& b) {
          using B = std::decay_t<decltype(b)>;
          if constexpr (std::is_same_v<B, AnthropicContentBlock::Text>) {
            content.emplace_back(ContentBlock::Text{std::move(b.text)});
          } else if constexpr (std::is_same_v<B, AnthropicContentBlock::ToolUse>) {
            content.emplace_back(
                ContentBlock::ToolUse{std::move(b.id), std::move(b.name), std::move(b.input)});
          } else {
            // Both reasoning kinds land here unchanged, as ThinkingBlock is built directly from
            // either. A new non-reasoning kind needs a branch of its own above.
            thinking.emplace_back(std::move(b));
          }
        },
        block.kind);
  }
  LlmResponse out;
  out.message = assistant_message(std::move(content), std::move(thinking));
  out.usage = token_usage(reply.usage);
  out.stop_reason = std::move(reply.stop_reason);
  LlmResponseMeta meta;
  meta.provider = origin.provider;
  // The model asked for comes from the origin and the one that answered from the reply; both are
  // kept, as the provider may name them differently.
  meta.request_model = origin.request_model;
  meta.request_url = origin.request_url;
  meta.response_id = std::move(reply.id);
  meta.response_model = std::move(reply.model);
  meta.response_object = std::move(reply.response_type);
  meta.duration_ms = duration_ms;
  out.meta = std::move(meta);
  return out;
}

// A body that does not parse gives an error carrying the reader's message under a context line,
// and nothing is logged or mapped.
Expected<LlmResponse> map_reply(std::string_view body, const ReplyOrigin& origin, std::uint64_t duration_ms) {
  auto reply = json::from_text<AnthropicResponse>(body);
  if (!reply)
    return std::unexpected(Error(reply.error().to_string()).context("Failed to parse Anthropic response"));
  // The level is checked first because the argument would otherwise be built even when the line is
  // discarded.
  if (trace::enabled(trace::Level::Debug)) trace::debug("Anthropic response: {}", debug_string(*reply));
  return to_llm_response(std::move(*reply), origin, duration_ms);
}

}  // namespace qavo::llm::anthropic

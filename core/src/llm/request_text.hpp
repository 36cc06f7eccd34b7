#pragma once
// Pieces of the request bodies every provider writes straight to text.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/response.hpp"
#include "llm/types.hpp"
#include "llm/wire_text.hpp"
#include "platform/json/write.hpp"

namespace qavo::llm {

// The tool's JSON Schema as the value being written.
void write_schema(json::CompactWriter& w, const ToolDefinition& tool);

// `text` as a JSON string. A long text that this thread wrote last time too
// (a session's system prompt, the same in every request) is copied from the
// JSON kept of it instead of quoted anew.
void write_repeated_string(json::CompactWriter& w, std::string_view text);

// The digest of everything a writer reads of `m`: its role, its blocks, its
// reasoning text and its reasoning blocks. Two messages of different content
// have different digests (a 128-bit hash: a collision is not a practical
// concern), so a text is reused only for the content it was written from.
WireDigest message_digest(const Message& m);

// `m`'s text in `format`: the one it holds when that was written in this
// format from the content it still has; else the text `write(writer)` makes,
// which `m` then holds for the next request. `fixed`: `m` can no longer
// change (MessageList::is_fixed), so a text once checked against its
// content is taken as it is from then on.
template <class Write>
std::shared_ptr<const WireText> wire_text(const Message& m, WireFormat format, bool fixed, Write&& write) {
  if (fixed) {
    if (auto held = m.wire.load_checked(); held && held->format == format) return held;
  }
  const WireDigest digest = message_digest(m);
  if (auto held = m.wire.load(); held && held->format == format && held->digest == digest) {
    if (fixed) m.wire.store(held, true);
    return held;
  }
  auto made = std::make_shared<WireText>(WireText{format, digest, {}});
  json::CompactWriter w(made->text);
  std::forward<Write>(write)(w);
  std::shared_ptr<const WireText> text = std::move(made);
  m.wire.store(text, fixed);
  return text;
}

// What a request writer keeps of a tool definition: its text in one
// format and the definition it was written from. A schema is a tree that
// takes as long to digest as to write; compared with the one it was written
// from, an unchanged definition costs a walk that computes nothing.
struct ToolText {
  WireFormat format;
  std::string name;
  std::string description;
  json::Value parameters;
  std::string text;  // JSON, as the writer splices it into a body
};

// The texts of a request's tools, in its order.
using ToolPieces = std::vector<std::shared_ptr<const ToolText>>;

// Whether `a` and `b` are written alike: the same types throughout (1 and
// 1.0, 0.0 and -0.0 compare equal but are written differently) and the
// same contents.
bool written_alike(const json::Value& a, const json::Value& b);

// `tool`'s text in `format`: the one it holds when that was written in this
// format from the definition it still is; else the text `write(writer)`
// makes, which `tool` then holds for the next request. An agent sends the
// same tools with every request; a copy that is then edited, or a tool
// server's refreshed definition, is written anew. A sealed definition's
// text, once checked, is taken without comparing the schema again: that
// walk of two trees was most of the cost of writing the tools.
template <class Write>
std::shared_ptr<const ToolText> tool_text(const ToolDefinition& tool, WireFormat format, Write&& write) {
  const TextSlot<ToolText>& slot = tool.wire[static_cast<std::size_t>(format)];
  const bool sealed = tool.seal.sealed();
  if (sealed) {
    if (auto held = slot.load_checked(); held && held->format == format) return held;
  }
  if (auto held = slot.load(); held && held->format == format && held->name == tool.name &&
                               held->description == tool.description &&
                               written_alike(held->parameters, tool.parameters)) {
    if (sealed) slot.store(held, true);
    return held;
  }
  auto made = std::make_shared<ToolText>(ToolText{format, tool.name, tool.description, tool.parameters, {}});
  json::CompactWriter w(made->text);
  std::forward<Write>(write)(w);
  std::shared_ptr<const ToolText> text = std::move(made);
  slot.store(text, sealed);
  return text;
}

}  // namespace qavo::llm

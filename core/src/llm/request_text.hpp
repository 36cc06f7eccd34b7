#pragma once
// Pieces of the request bodies every provider writes straight to text.
#include <cstddef>
#include <memory>
#include <utility>

#include "llm/response.hpp"
#include "llm/types.hpp"
#include "llm/wire_text.hpp"
#include "platform/json/write.hpp"

namespace qavo::llm {

// The tool's JSON Schema as the value being written.
void write_schema(json::CompactWriter& w, const ToolDefinition& tool);

// The digest of everything a writer reads of `m`: its role, its blocks, its
// reasoning text and its reasoning blocks. Two messages of different content
// have different digests (a 128-bit hash: a collision is not a practical
// concern), so a text is reused only for the content it was written from.
WireDigest message_digest(const Message& m);

// The text `slot` holds when it was written in `format` from content of
// `digest`; else the text `write(writer)` makes, which `slot` then holds.
template <class Write>
std::shared_ptr<const WireText> held_or_written(const WireTextSlot& slot, WireFormat format,
                                                const WireDigest& digest, Write&& write) {
  if (auto held = slot.load(); held && held->format == format && held->digest == digest) return held;
  auto made = std::make_shared<WireText>(WireText{format, digest, {}});
  json::CompactWriter w(made->text);
  std::forward<Write>(write)(w);
  std::shared_ptr<const WireText> text = std::move(made);
  slot.store(text);
  return text;
}

// `m`'s text in `format`: the one it holds when that was written in this
// format from the content it still has; else the text `write(writer)` makes,
// which `m` then holds for the next request.
template <class Write>
std::shared_ptr<const WireText> wire_text(const Message& m, WireFormat format, Write&& write) {
  return held_or_written(m.wire, format, message_digest(m), std::forward<Write>(write));
}

// The digest of everything a writer reads of a tool definition: its name,
// its description and its schema.
WireDigest tool_digest(const ToolDefinition& tool);

// The same for a tool definition: its text is written once per format and
// spliced into every later request while the definition is unchanged (a
// copy that is then edited, or a tool server's refreshed definition, has
// another digest and is written anew).
template <class Write>
std::shared_ptr<const WireText> wire_text(const ToolDefinition& tool, WireFormat format, Write&& write) {
  return held_or_written(tool.wire[static_cast<std::size_t>(format)], format, tool_digest(tool),
                         std::forward<Write>(write));
}

}  // namespace qavo::llm

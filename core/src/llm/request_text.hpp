#pragma once
// Pieces of the request bodies every provider writes straight to text.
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

}  // namespace qavo::llm

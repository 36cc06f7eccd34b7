#pragma once
// Pieces of the request bodies every provider writes straight to text.
#include <cstddef>
#include <cstring>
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

// Texts a request borrows from its messages and tools, and those it must
// keep alive itself while it writes: a text not yet checked for good may be
// replaced in its slot by another request meanwhile.
template <class Text>
using KeptTexts = std::vector<std::shared_ptr<const Text>>;

// `m`'s text in `format`: the one it holds when that was written in this
// format from the content it still has; else the text `write(writer)` makes
// (returning the text's facts), which `m` then holds for the next request.
// `fixed`: `m` can no longer change (MessageList::is_fixed), so a text once
// checked against its content is taken as it is from then on, and `m` keeps
// it while it lives; any other text is also put in `kept`.
template <class Write>
const WireText* wire_text(const Message& m, WireFormat format, bool fixed, KeptTexts<WireText>& kept,
                          Write&& write) {
  if (fixed) {
    if (const WireText* held = m.wire.load_checked(); held && held->format == format) return held;
  }
  const WireDigest digest = message_digest(m);
  if (auto held = m.wire.load(); held && held->format == format && held->digest == digest) {
    if (fixed) m.wire.store(held, true);
    return kept.emplace_back(std::move(held)).get();
  }
  auto made = std::make_shared<WireText>(WireText{format, digest, {}});
  json::CompactWriter w(made->text);
  made->facts = std::forward<Write>(write)(w);
  std::shared_ptr<const WireText> text = std::move(made);
  m.wire.store(text, fixed);
  return kept.emplace_back(std::move(text)).get();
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

// The texts of a request's tools, in its order, and those it keeps alive.
struct ToolPieces {
  std::vector<const ToolText*> texts;
  KeptTexts<ToolText> kept;
};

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
const ToolText* tool_text(const ToolDefinition& tool, WireFormat format, KeptTexts<ToolText>& kept,
                          Write&& write) {
  const TextSlot<ToolText>& slot = tool.wire[static_cast<std::size_t>(format)];
  const bool sealed = tool.seal.sealed();
  if (sealed) {
    if (const ToolText* held = slot.load_checked(); held && held->format == format) return held;
  }
  if (auto held = slot.load(); held && held->format == format && held->name == tool.name &&
                               held->description == tool.description &&
                               written_alike(held->parameters, tool.parameters)) {
    if (sealed) slot.store(held, true);
    return kept.emplace_back(std::move(held)).get();
  }
  auto made = std::make_shared<ToolText>(ToolText{format, tool.name, tool.description, tool.parameters, {}});
  json::CompactWriter w(made->text);
  std::forward<Write>(write)(w);
  std::shared_ptr<const ToolText> text = std::move(made);
  slot.store(text, sealed);
  return kept.emplace_back(std::move(text)).get();
}

// Appends kept texts as the next elements of the array being written into
// `out` by `w`: the first through the writer, which knows whether a comma
// goes before it, the others straight into the buffer. Between two texts
// the writer may write other elements of the same array.
class Splice {
 public:
  Splice(json::CompactWriter& w, std::string& out) noexcept : w_(w), out_(out) {}
  void operator()(std::string_view text) {
    if (!started_) return first(text);
    const std::size_t at = out_.size();
    if (out_.capacity() - at <= text.size()) grow(text.size());
    out_.resize_and_overwrite(at + 1 + text.size(), [&](char* p, std::size_t n) {
      p[at] = ',';
      std::memcpy(p + at + 1, text.data(), text.size());
      return n;
    });
  }
  // A new array starts: its first text goes through the writer again.
  void restart() noexcept { started_ = false; }

 private:
  void first(std::string_view text);
  // Grown ahead: resizing past the capacity would allocate just enough,
  // and the next text would allocate again.
  void grow(std::size_t size);

  json::CompactWriter& w_;
  std::string& out_;
  bool started_ = false;
};

}  // namespace qavo::llm

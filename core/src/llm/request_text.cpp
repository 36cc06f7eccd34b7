/*
 * Lets request writers reuse JSON text from earlier requests by telling whether its source has
 * changed, and splices that text into a new body. A message is folded into a 128-bit digest, for
 * which message_digest feeds one Digester with the message's parts in a fixed order. A tool schema
 * is instead walked side by side with the tree its text came from. Content that a writer starts to
 * read must also enter the digest here, or an outdated text would be reused.
 */
#include "llm/request_text.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <variant>

namespace qavo::llm {

void write_schema(json::CompactWriter& w, const ToolDefinition& tool) { w.value(tool.parameters); }

// Holds one text per thread, so two long texts written in turn replace each other and are quoted
// again each time. A text of 511 bytes goes straight to the writer, one of 512 is kept.
void write_repeated_string(json::CompactWriter& w, std::string_view text) {
  // Below this, quoting costs about what comparing and copying would.
  constexpr std::size_t kWorthKeeping = 512;
  if (text.size() < kWorthKeeping) {
    w.string(text);
    return;
  }
  struct Kept {
    std::string text;
    std::string quoted;
  };
  thread_local Kept kept;
  if (kept.text != text) {
    kept.text.assign(text);
    kept.quoted.clear();
    json::append_quoted(kept.quoted, text);
  }
  w.raw(kept.quoted);
}

void Splice::first(std::string_view text) {
  w_.raw(text);
  started_ = true;
}

// The 1 is the comma before the text. With 1000 bytes in the buffer and a text of 99, room is
// reserved for 2200, so a growing body is moved less and less often.
void Splice::grow(std::size_t size) { out_.reserve(2 * (out_.size() + 1 + size)); }

namespace {

// Two 64-bit lanes over 16-byte stripes. Every step is a bijection of a
// lane's state for a given input word, so changing one word of a message
// always changes its digest; every string is preceded by its length, so
// moving bytes from one field to the next does too.
class Digester {
 public:
  void number(std::uint64_t n) { step(n, ~n); }
  // A string of 20 bytes goes in as its length, one full stripe and a tail of 4 bytes padded with
  // 12 zeros. The length tells apart texts whose padded tails are equal, such as "a" and "a"
  // followed by a zero byte.
  void text(std::string_view s) {
    number(s.size());
    std::size_t i = 0;
    for (; i + 16 <= s.size(); i += 16) step(word(s.data() + i), word(s.data() + i + 8));
    if (i < s.size()) {
      char tail[16] = {};
      std::memcpy(tail, s.data() + i, s.size() - i);
      step(word(tail), word(tail + 8));
    }
  }
  WireDigest digest() const { return {a_, b_}; }

 private:
  // Copied because p may be unaligned. The word takes the machine's byte order, so digests compare
  // only between machines of the same order.
  static std::uint64_t word(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }
  // Reversible only while k is odd: an even factor would lose the top bit of x. The shift leaves
  // the high half as it was, and from it the low half can be recovered.
  static std::uint64_t mix(std::uint64_t x, std::uint64_t k) {
    x *= k;
    return x ^ (x >> 32);
  }
  void step(std::uint64_t x, std::uint64_t y) {
    a_ = mix(a_ ^ x, 0x9E3779B97F4A7C15ULL);
    b_ = mix(b_ ^ y, 0xC2B2AE3D27D4EB4FULL);
  }

  std::uint64_t a_ = 0x243F6A8885A308D3ULL;
  std::uint64_t b_ = 0x13198A2E03707344ULL;
};

void image(Digester& d, const ImageSource& s) {
  d.text(s.type);
  d.text(s.media_type);
  d.text(s.data);
}

// A free-form value by its type and contents, as the writer reads them.
void value(Digester& d, const json::Value& v) {
  using Type = nlohmann::detail::value_t;
  // The type goes in first, so the integer 1 and the float 1.0, or null and an empty string, feed
  // different words.
  d.number(static_cast<std::uint64_t>(v.type()));
  switch (v.type()) {
    case Type::null:
    case Type::discarded: return;
    case Type::boolean: return d.number(v.get<bool>() ? 1 : 0);
    case Type::number_integer: return d.number(static_cast<std::uint64_t>(v.get<std::int64_t>()));
    case Type::number_unsigned: return d.number(v.get<std::uint64_t>());
    case Type::number_float: return d.number(std::bit_cast<std::uint64_t>(v.get<double>()));
    case Type::string: return d.text(v.get_ref<const std::string&>());
    case Type::binary: {
      const auto& bytes = v.get_binary();
      return d.text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    case Type::array:
      // The count marks where a nested array ends: without it [[1],2] and [[1,2]] would feed the
      // same words.
      d.number(v.size());
      for (const json::Value& item : v) value(d, item);
      return;
    case Type::object:
      d.number(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) {
        d.text(it.key());
        value(d, it.value());
      }
      return;
  }
}

void block(Digester& d, const ContentBlock& b) {
  d.number(b.kind.index());
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, ContentBlock::Text>) {
          d.text(k.text);
        } else if constexpr (std::is_same_v<K, ContentBlock::Image>) {
          image(d, k.source);
        } else if constexpr (std::is_same_v<K, ContentBlock::ToolUse>) {
          d.text(k.id);
          d.text(k.name);
          value(d, k.input);
        } else {
          d.text(k.tool_use_id);
          // Absent, false and true become 0, 1 and 2, so a result without the flag differs from
          // one that says false.
          d.number(k.is_error ? 1 + static_cast<unsigned>(*k.is_error) : 0);
          d.number(k.content.form.index());
          if (const auto* plain = std::get_if<ToolResultContentField::Text>(&k.content.form)) {
            d.text(*plain);
            return;
          }
          const auto& parts = std::get<ToolResultContentField::Parts>(k.content.form);
          d.number(parts.size());
          for (const ToolResultContent& part : parts) {
            d.number(part.kind.index());
            if (const auto* t = std::get_if<ToolResultContent::Text>(&part.kind))
              d.text(t->text);
            else
              image(d, std::get<ToolResultContent::Image>(part.kind).source);
          }
        }
      },
      b.kind);
}

}  // namespace

WireDigest message_digest(const Message& m) {
  Digester d;
  d.text(m.role);
  d.number(m.content.size());
  for (const ContentBlock& b : m.content) block(d, b);
  // An absent reasoning text feeds 0 alone, an empty one feeds 1 and then a length of 0.
  d.number(m.reasoning_content ? 1 : 0);
  if (m.reasoning_content) d.text(*m.reasoning_content);
  d.number(m.thinking.size());
  for (const ThinkingBlock& b : m.thinking) {
    d.number(b.kind.index());
    if (const auto* t = std::get_if<ThinkingBlock::Thinking>(&b.kind)) {
      d.text(t->thinking);
      d.text(t->signature);
    } else {
      d.text(std::get<ThinkingBlock::Redacted>(b.kind).data);
    }
  }
  return d.digest();
}

bool written_alike(const json::Value& a, const json::Value& b) {
  // Every request compares each tool's schema with the one its text was
  // written from, so this walk is kept tight: the containers are read in
  // place, and a string costs a length test and one comparison of bytes.
  using Type = nlohmann::detail::value_t;
  const Type type = a.type();
  // Past this test both values have the type each case names, which the get_ptr calls below need
  // to give a pointer that is not null.
  if (type != b.type()) return false;
  switch (type) {
    case Type::null:
    case Type::discarded: return true;
    case Type::boolean: return *a.get_ptr<const bool*>() == *b.get_ptr<const bool*>();
    case Type::number_integer: return *a.get_ptr<const std::int64_t*>() == *b.get_ptr<const std::int64_t*>();
    case Type::number_unsigned:
      return *a.get_ptr<const std::uint64_t*>() == *b.get_ptr<const std::uint64_t*>();
    case Type::number_float:
      // By its bits a NaN matches its own copy; with == it never would, and the text would be
      // written anew for every request.
      return std::bit_cast<std::uint64_t>(*a.get_ptr<const double*>()) ==
             std::bit_cast<std::uint64_t>(*b.get_ptr<const double*>());
    case Type::string: return *a.get_ptr<const std::string*>() == *b.get_ptr<const std::string*>();
    case Type::binary: return a.get_binary() == b.get_binary();
    case Type::array: {
      const auto& x = *a.get_ptr<const json::Value::array_t*>();
      const auto& y = *b.get_ptr<const json::Value::array_t*>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!written_alike(x[i], y[i])) return false;
      return true;
    }
    case Type::object: {
      const auto& x = *a.get_ptr<const json::Value::object_t*>();
      const auto& y = *b.get_ptr<const json::Value::object_t*>();
      if (x.size() != y.size()) return false;
      // Entries are paired by position; the equal sizes checked above keep j from running past its
      // end.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !written_alike(i->second, j->second)) return false;
      return true;
    }
  }
  return false;
}

}  // namespace qavo::llm

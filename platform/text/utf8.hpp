#pragma once
// UTF-8 at the byte level: decoding with byte offsets, validation, lossy
// conversion, character counts and cuts at character boundaries.
//
// An ill-formed sequence decodes as one U+FFFD per maximal subpart (the
// longest prefix of a well-formed sequence, at least one byte), the
// replacement practice the Unicode standard recommends. Every function here
// accepts any bytes.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qavo::text {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// One decoded character of a text.
struct CodePoint {
  std::size_t offset = 0;  // byte offset of its first byte
  std::size_t length = 0;  // bytes it occupies (1 to 4)
  char32_t value = 0;      // U+FFFD for an ill-formed subpart
  bool valid = true;       // false for an ill-formed subpart
};

// Decodes the character that starts at byte `offset` (< text.size()).
CodePoint decode_at(std::string_view text, std::size_t offset);

// The characters of a text in order, each with its byte offset:
// `for (CodePoint c : code_points(text))`.
class CodePoints {
 public:
  class iterator {
   public:
    using value_type = CodePoint;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(std::string_view text, std::size_t offset) : text_(text) { load(offset); }
    const CodePoint& operator*() const { return current_; }
    const CodePoint* operator->() const { return &current_; }
    iterator& operator++() {
      load(current_.offset + current_.length);
      return *this;
    }
    iterator operator++(int) {
      auto old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& other) const { return current_.offset == other.current_.offset; }

   private:
    void load(std::size_t offset) {
      current_ = offset < text_.size() ? decode_at(text_, offset) : CodePoint{offset, 0, 0, true};
    }
    std::string_view text_;
    CodePoint current_;
  };

  explicit CodePoints(std::string_view text) : text_(text) {}
  iterator begin() const { return iterator(text_, 0); }
  iterator end() const { return iterator(text_, text_.size()); }

 private:
  std::string_view text_;
};

inline CodePoints code_points(std::string_view text) { return CodePoints(text); }

// Appends the UTF-8 form of a scalar value; surrogates and values above
// U+10FFFF append U+FFFD.
void append_utf8(std::string& out, char32_t cp);

// Where and how a text stops being well-formed UTF-8.
struct Utf8Error {
  std::size_t valid_up_to = 0;  // length of the well-formed prefix
  bool incomplete = false;      // true: the text ends inside a sequence that could still complete
  // "invalid UTF-8 sequence at byte 5" or "incomplete UTF-8 sequence at byte 5".
  std::string to_string() const;
};

// The first ill-formed place of the text, if any.
std::optional<Utf8Error> check_utf8(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) { return !check_utf8(bytes).has_value(); }

// The bytes as text, each maximal ill-formed subpart replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// Number of characters (an ill-formed subpart counts as one).
std::size_t char_count(std::string_view text);

// The first `max_chars` characters of the text (all of it when shorter).
std::string_view truncate_chars(std::string_view text, std::size_t max_chars);

// The longest prefix of at most `max_bytes` bytes that does not end inside a
// character: steps back from `max_bytes` over continuation bytes.
std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes);

// A text of at most `max_bytes` as it is; a longer one cut by truncate_bytes
// with "..." appended: the preview shown in a repr or a message.
std::string preview(std::string_view text, std::size_t max_bytes);

// Decodes a byte stream that arrives in chunks as one continuous text: a
// character split between chunks is decoded whole once its last byte
// arrives; anything ill-formed becomes U+FFFD as in to_utf8_lossy.
class Utf8StreamDecoder {
 public:
  // The text of this chunk; a sequence cut off by the chunk's end is held back.
  std::string push(std::string_view chunk);
  // Ends the stream: a held-back sequence that never completed becomes U+FFFD.
  std::string finish();

 private:
  std::string pending_;  // the held-back start of a sequence, at most 3 bytes
};

}  // namespace qavo::text

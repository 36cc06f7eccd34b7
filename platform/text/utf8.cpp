/*
 * Decodes, checks, repairs and cuts UTF-8 text. The work rests on decode, which reads one
 * character or one ill-formed subpart and reports at least one byte of length, so loops that
 * advance by that length end. Its ran_out flag separates a sequence cut short by the end of the
 * text from one that is plainly wrong. check_utf8 reports that difference, and the stream decoder
 * uses it to choose between holding bytes back and replacing them.
 */
#include "platform/text/utf8.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

namespace qavo::text {
namespace {

// Well-formed sequences (Unicode Table 3-7): the lead byte fixes the length
// and the range of the second byte; later bytes are plain continuations.
struct LeadInfo {
  int length;  // 0: not a lead byte
  unsigned char second_lo;
  unsigned char second_hi;
};

LeadInfo lead_info(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b >= 0xE1 && b <= 0xEC) return {3, 0x80, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};  // excludes the surrogates
  if (b >= 0xEE && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};  // excludes overlong forms
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

// Decodes at `offset`; `ran_out` tells whether an ill-formed result is only
// the end of the text cutting a sequence short.
CodePoint decode(std::string_view text, std::size_t offset, bool* ran_out) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (ran_out) *ran_out = false;
  unsigned char b0 = byte(offset);
  if (b0 < 0x80) return {offset, 1, b0, true};
  LeadInfo info = lead_info(b0);
  if (info.length == 0) return {offset, 1, kReplacementChar, false};
  // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3 and
  // 4. For E2 82 AC the value starts as 0x2, becomes 0x82 after the second byte and 0x20AC after
  // the third.
  char32_t cp = b0 & (0xFF >> (info.length + 1));
  for (int k = 1; k < info.length; ++k) {
    std::size_t i = offset + k;
    if (i >= text.size()) {
      if (ran_out) *ran_out = true;
      return {offset, static_cast<std::size_t>(k), kReplacementChar, false};
    }
    unsigned char lo = k == 1 ? info.second_lo : 0x80;
    unsigned char hi = k == 1 ? info.second_hi : 0xBF;
    // The offending byte is not counted in the length, so decoding resumes at it. E2 82 41 gives
    // one ill-formed subpart of two bytes and then "A", which a longer length would swallow.
    if (byte(i) < lo || byte(i) > hi) return {offset, static_cast<std::size_t>(k), kReplacementChar, false};
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  return {offset, static_cast<std::size_t>(info.length), cp, true};
}

}  // namespace

CodePoint decode_at(std::string_view text, std::size_t offset) { return decode(text, offset, nullptr); }

void append_utf8(std::string& out, char32_t cp) {
  if (cp >= 0xD800 && cp <= 0xDFFF) cp = kReplacementChar;
  if (cp > 0x10FFFF) cp = kReplacementChar;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string Utf8Error::to_string() const {
  return fmt::format("{} UTF-8 sequence at byte {}", incomplete ? "incomplete" : "invalid", valid_up_to);
}

std::optional<Utf8Error> check_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII runs are the common case: eight bytes at a time while none has
    // its high bit set.
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      // memcpy reads the word without any demand on alignment. Byte order does not matter, since
      // the mask tests the same bit in all eight bytes.
      std::memcpy(&word, bytes.data() + i, sizeof word);
      // The word does not tell which byte is high, so the code below steps over single ASCII bytes
      // until it meets that byte or the next eight are all ASCII.
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i == bytes.size()) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    bool ran_out = false;
    CodePoint c = decode(bytes, i, &ran_out);
    if (!c.valid) return Utf8Error{i, ran_out};
    i += c.length;
  }
  return std::nullopt;
}

std::string to_utf8_lossy(std::string_view bytes) {
  // Text is well-formed nearly always: checking is much cheaper than
  // rebuilding it code point by code point.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // A starting size, not a bound: one stray byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  for (CodePoint c : code_points(bytes)) {
    if (c.valid) {
      out.append(bytes.substr(c.offset, c.length));
    } else {
      append_utf8(out, kReplacementChar);
    }
  }
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for ([[maybe_unused]] CodePoint c : code_points(text)) ++n;
  return n;
}

std::string_view truncate_chars(std::string_view text, std::size_t max_chars) {
  std::size_t n = 0;
  for (CodePoint c : code_points(text)) {
    // Tested before counting, so a text of exactly max_chars characters runs out of the loop and
    // is returned whole, and a limit of 0 gives an empty view.
    if (n == max_chars) return text.substr(0, c.offset);
    ++n;
  }
  return text;
}

std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes) {
  if (max_bytes >= text.size()) return text;
  // text[cut] is the first byte left out, and the early return above keeps that index in range.
  // For 61 E2 82 AC with a limit of 3, cut steps from 3 over AC and 82 to 1, where E2 starts a
  // character, and "a" remains.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string preview(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // The dots come on top of the limit, so the result can be max_bytes + 3 bytes long.
  return std::string(truncate_bytes(text, max_bytes)) + "...";
}

std::string Utf8StreamDecoder::push(std::string_view chunk) {
  std::string joined;
  std::string_view data = chunk;
  if (!pending_.empty()) {
    // data becomes a view into joined, which is why joined is declared outside this block and must
    // stay unchanged while the loop runs.
    joined = std::move(pending_) + std::string(chunk);
    pending_.clear();
    data = joined;
  }
  std::string out;
  out.reserve(data.size());
  std::size_t i = 0;
  while (i < data.size()) {
    bool ran_out = false;
    CodePoint c = decode(data, i, &ran_out);
    if (ran_out) {
      // Running out means decode accepted every byte up to the end, so the rest is a single
      // unfinished sequence. It is decoded again from its lead byte once the next chunk is joined
      // to it.
      pending_.assign(data.substr(i));
      break;
    }
    if (c.valid) {
      out.append(data.substr(i, c.length));
    } else {
      append_utf8(out, kReplacementChar);
    }
    i += c.length;
  }
  return out;
}

// The held-back bytes form one subpart, so they give one U+FFFD however many they are. Afterwards
// the decoder is empty and can take a new stream.
std::string Utf8StreamDecoder::finish() {
  if (pending_.empty()) return {};
  pending_.clear();
  std::string out;
  append_utf8(out, kReplacementChar);
  return out;
}

}  // namespace qavo::text

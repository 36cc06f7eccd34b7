/*
 * Steps through bytes as UTF-8 sequences, judging each by its lead byte and then its continuation
 * bytes.
 */
#include "platform/json/utf8.hpp"

namespace qavo::json::detail {

Utf8Step utf8_step(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = byte(i);
  if (b < 0x80) return {1, true};
  // Number of continuation bytes and the allowed range of the first one,
  // which rules out overlong forms, surrogates and values above U+10FFFF.
  std::size_t extra = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms; they end in the last
  // branch, as do stray continuation bytes.
  if (b >= 0xC2 && b <= 0xDF) {
    extra = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    extra = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    extra = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k <= extra; ++k) {
    // A sequence cut off by the end of the text counts the bytes that were good so far.
    if (i + k >= s.size()) return {k, false};
    const unsigned char c = byte(i + k);
    const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    // The offending byte is not counted, so it is examined afresh: E2 82 41 gives length 2, and 41
    // is then read as "A".
    if (!ok) return {k, false};
  }
  return {extra + 1, true};
}

std::size_t first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = utf8_step(s, i);
    if (!step.valid) return i;
    i += step.length;
  }
  return s.size();
}

}  // namespace qavo::json::detail

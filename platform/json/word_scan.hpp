#pragma once
// Eight bytes at a time: the long runs of a text (indentation, the plain
// bytes of strings) are most of its bytes. Bits are counted from the first
// byte, so the words are read little-endian. Internal to the JSON layer,
// shared by the parser and the writer.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qavo::json::detail {

static_assert(std::endian::native == std::endian::little, "word scans read bytes in text order");
inline constexpr std::uint64_t kOnes = 0x0101010101010101, kTops = 0x8080808080808080;

inline std::uint64_t word_at(std::string_view s, std::size_t i) {
  std::uint64_t w;
  std::memcpy(&w, s.data() + i, sizeof w);
  return w;
}

// The top bit of each byte below `n` (< 0x80), exact up to the first such
// byte: a borrow only marks later bytes.
constexpr std::uint64_t bytes_below(std::uint64_t w, unsigned char n) { return (w - kOnes * n) & ~w & kTops; }
constexpr std::uint64_t bytes_equal(std::uint64_t w, unsigned char c) {
  return bytes_below(w ^ (kOnes * c), 1);
}

// A byte that ends a run of plain string bytes: what a JSON string must
// escape.
constexpr bool ends_plain_run(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The end of the run of plain string bytes of `s` from `j` (with
// `ascii_only`, also at the first non-ASCII byte); the run's bytes are or-ed
// into `high`, whose top bits then tell whether it holds a non-ASCII byte.
inline std::size_t plain_run(std::string_view s, std::size_t j, std::uint64_t& high,
                             bool ascii_only = false) {
  const std::uint64_t stop_high = ascii_only ? kTops : 0;
  for (; j + 8 <= s.size(); j += 8) {
    const std::uint64_t w = word_at(s, j);
    // Each term is exact up to its first mark, so the lowest mark is.
    if (const std::uint64_t ends =
            bytes_equal(w, '"') | bytes_equal(w, '\\') | bytes_below(w, 0x20) | (w & stop_high)) {
      const int before = std::countr_zero(ends) / 8;
      high |= w & ((std::uint64_t{1} << (8 * before)) - 1);
      return j + static_cast<std::size_t>(before);
    }
    high |= w;
  }
  for (; j < s.size(); ++j) {
    const auto c = static_cast<unsigned char>(s[j]);
    if (ends_plain_run(c) || (ascii_only && c >= 0x80)) break;
    high |= c;
  }
  return j;
}

}  // namespace qavo::json::detail

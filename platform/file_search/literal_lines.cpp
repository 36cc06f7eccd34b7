#include "platform/file_search/literal_lines.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/file_search/byte_scan.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

// The expressions taken (anything else is searched by the engine):
//   pattern := [ "(?i)" ] ( "(?:" choice ")" | choice )
//   choice  := literal { "|" literal }
//   literal := atom { atom }
//   atom    := letter | digit | plain | "\" punct | "\x{" hex hex "}"
// where plain is an ASCII punctuation character that stands for itself
// unescaped, punct any printable ASCII character that is not a letter or
// digit, and \x{hh} a byte below 0x80 other than a line feed or carriage
// return, so that a literal never spans or ends lines.
//
// The scan: each literal has a probe, the pair of adjacent bytes in it that
// source text holds least often. A whole-text pass looks for any probe
// (both cases of its letters when ignoring case), sixteen positions at a
// time; at each place found the literal around it is compared, and a line
// that holds one is taken whole, the scan going on at the next line.
//
// Ignoring case, the engine also matches "k" with U+212A KELVIN SIGN and "s"
// with U+017F LATIN SMALL LETTER LONG S, which take more bytes. Probes
// never hold those two letters, so a match through such a character still
// shows its probe; where that probe is found but the literal's ASCII
// comparison fails, and a non-ASCII byte lies close enough to be part of a
// match, the line is left to the engine.

namespace qavo::file_search {
namespace {

constexpr std::size_t kMaxLiterals = 16;

// The longest UTF-8 form of a character that matches an ASCII one ignoring case.
constexpr std::size_t kMaxPartnerBytes = 3;

bool is_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
unsigned char lower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c | 0x20) : c;
}
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Punctuation that the engine takes for itself when unescaped.
bool is_plain(unsigned char c) {
  return is_letter(c) || is_digit(c) || (c != 0 && std::strchr(" _!\"%&',-/:;<=>@`~", c) != nullptr);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A choice of literals, or nothing when `s` is anything else.
std::optional<std::vector<std::string>> parse_choice(std::string_view s) {
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '|') {
      if (out.back().empty()) return std::nullopt;
      out.emplace_back();
    } else if (c == '\\') {
      if (i + 1 >= s.size()) return std::nullopt;
      const auto e = static_cast<unsigned char>(s[i + 1]);
      if (e == 'x') {
        if (i + 5 >= s.size() || s[i + 2] != '{' || s[i + 5] != '}') return std::nullopt;
        const int hi = hex_digit(s[i + 3]), lo = hex_digit(s[i + 4]);
        if (hi < 0 || lo < 0) return std::nullopt;
        const auto b = static_cast<unsigned char>(hi * 16 + lo);
        if (b >= 0x80 || b == '\n' || b == '\r') return std::nullopt;
        out.back().push_back(static_cast<char>(b));
        i += 5;
      } else {
        if (e < 0x20 || e >= 0x7F || is_letter(e) || is_digit(e)) return std::nullopt;
        out.back().push_back(static_cast<char>(e));
        ++i;
      }
    } else if (is_plain(c)) {
      out.back().push_back(static_cast<char>(c));
    } else {
      return std::nullopt;
    }
  }
  if (out.back().empty()) return std::nullopt;
  return out;
}

// A rough weight of how often a byte occurs in source text, from its rank
// in `order` (most common first; a letter's two cases alike, rarer bytes
// all 1); a literal's probe is its pair with the least product.
constexpr std::array<unsigned char, 256> kCommonness = [] {
  std::array<unsigned char, 256> w{};
  for (auto& x : w) x = 1;
  constexpr std::string_view order = " etrinaosclu_dp\nmhf(),g;b.=y*/vx-><k0w1\"&:2";
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto weight = static_cast<unsigned char>(150 / (i + 1) + 2);
    w[static_cast<unsigned char>(order[i])] = weight;
    if (order[i] >= 'a' && order[i] <= 'z') w[static_cast<unsigned char>(order[i] - 'a' + 'A')] = weight;
  }
  return w;
}();

// A letter that matches a non-ASCII character when case is ignored.
bool has_partner(unsigned char c) { return c == 'k' || c == 's'; }

// Places the probe of `lit`; false when no byte of it can take one.
bool place_probe(LiteralLines::Literal& lit, bool caseless) {
  const auto& b = lit.bytes;
  const auto fits = [&](std::size_t i) {
    return !caseless || !has_partner(static_cast<unsigned char>(b[i]));
  };
  const auto cost = [&](std::size_t i) { return kCommonness[static_cast<unsigned char>(b[i])]; };
  unsigned best = std::numeric_limits<unsigned>::max();
  for (std::size_t i = 0; i + 1 < b.size(); ++i) {
    if (!fits(i) || !fits(i + 1)) continue;
    const unsigned c = unsigned{cost(i)} * cost(i + 1);
    if (c < best) {
      best = c;
      lit.probe = i;
    }
  }
  if (best != std::numeric_limits<unsigned>::max()) return true;
  lit.single = true;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (fits(i) && cost(i) < best) {
      best = cost(i);
      lit.probe = i;
    }
  }
  return best != std::numeric_limits<unsigned>::max();
}

// One probe byte: a text byte c is it when (c | fold) == want.
struct ProbeByte {
  unsigned char fold = 0, want = 0;
  bool any = false;  // every byte is it
  bool is(unsigned char c) const { return any || (c | fold) == want; }
};

ProbeByte probe_byte(unsigned char c, bool caseless) {
  if (caseless && is_letter(c)) return {0x20, static_cast<unsigned char>(c | 0x20), false};
  return {0, c, false};
}

struct Probe {
  ProbeByte first, second;
};

// The probes as the block scans take them: each text byte or-ed with `fold`
// (0x20 ignoring case, which lets a few non-letters through as well, such
// as DEL for "_": the comparison after the scan turns those away) against
// each literal's pair.
struct Blocks {
  std::size_t count = 0;
  char fold = 0;
  bool single = false;  // some probe is one byte: `any` is needed
  std::array<char, kMaxLiterals> first{}, second{};
  std::array<char, kMaxLiterals> any{};  // -1: the second byte may be any

  explicit Blocks(const std::array<Probe, kMaxLiterals>& probes, std::size_t n, bool caseless) : count(n) {
    fold = caseless ? 0x20 : 0;
    for (std::size_t j = 0; j < n; ++j) {
      first[j] = static_cast<char>(probes[j].first.want | fold);
      second[j] = static_cast<char>(probes[j].second.want | fold);
      any[j] = probes[j].second.any ? -1 : 0;
      single = single || probes[j].second.any;
    }
  }
};

#if defined(__SSE2__)
// From `at` on, sixteen places at a time: true with `at` on the first block
// where some probe may be and `bits` its places (bit k: at + k); false with
// `at` where less than a block and one byte is left.
bool scan_blocks_sse2(const Blocks& b, const char* p, std::size_t n, std::size_t& at, std::uint32_t& bits) {
  const __m128i fold = _mm_set1_epi8(b.fold);
  std::size_t i = at;
  for (; i + 17 <= n; i += 16) {
    const __m128i v0 = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), fold);
    const __m128i v1 = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1)), fold);
    __m128i m = _mm_setzero_si128();
    for (std::size_t j = 0; j < b.count; ++j) {
      const __m128i e0 = _mm_cmpeq_epi8(v0, _mm_set1_epi8(b.first[j]));
      const __m128i e1 =
          _mm_or_si128(_mm_cmpeq_epi8(v1, _mm_set1_epi8(b.second[j])), _mm_set1_epi8(b.any[j]));
      m = _mm_or_si128(m, _mm_and_si128(e0, e1));
    }
    bits = static_cast<std::uint32_t>(_mm_movemask_epi8(m));
    if (bits != 0) {
      at = i;
      return true;
    }
  }
  at = i;
  return false;
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#define QAVO_SCAN_AVX2 1
// As scan_blocks_sse2, thirty-two places at a time, for probes of two bytes each.
__attribute__((target("avx2"))) bool scan_blocks_avx2(const Blocks& b, const char* p, std::size_t n,
                                                      std::size_t& at, std::uint32_t& bits) {
  const __m256i fold = _mm256_set1_epi8(b.fold);
  __m256i first[kMaxLiterals], second[kMaxLiterals];
  for (std::size_t j = 0; j < b.count; ++j) {
    first[j] = _mm256_set1_epi8(b.first[j]);
    second[j] = _mm256_set1_epi8(b.second[j]);
  }
  std::size_t i = at;
  for (; i + 33 <= n; i += 32) {
    const __m256i v0 = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), fold);
    const __m256i v1 = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1)), fold);
    __m256i m = _mm256_setzero_si256();
    for (std::size_t j = 0; j < b.count; ++j)
      m = _mm256_or_si256(
          m, _mm256_and_si256(_mm256_cmpeq_epi8(v0, first[j]), _mm256_cmpeq_epi8(v1, second[j])));
    bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(m));
    if (bits != 0) {
      at = i;
      return true;
    }
  }
  at = i;
  return false;
}

bool has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

// Where the scan stands in a text: every line before `floor` is settled.
struct Scan {
  std::string_view text;
  std::size_t floor = 0;    // a line start: no candidate before it is still to come
  std::size_t counted = 0;  // line feeds before this offset are counted in `number`
  std::size_t number = 0;

  struct Line {
    std::size_t start, text_end, next;  // `next`: the following line's start, or the text's size
  };

  Line line_at(std::size_t pos) {
    const char* p = text.data();
    const void* before = pos > floor ? memrchr(p + floor, '\n', pos - floor) : nullptr;
    const std::size_t start =
        before ? static_cast<std::size_t>(static_cast<const char*>(before) - p) + 1 : floor;
    number += count_byte(text.substr(counted, start - counted), '\n');
    counted = start;
    const void* lf = std::memchr(p + pos, '\n', text.size() - pos);
    if (!lf) return Line{start, text.size(), text.size()};
    const auto at = static_cast<std::size_t>(static_cast<const char*>(lf) - p);
    return Line{start, at > start && p[at - 1] == '\r' ? at - 1 : at, at + 1};
  }
};

}  // namespace

std::optional<LiteralLines> LiteralLines::parse(std::string_view pattern) {
  LiteralLines out;
  if (pattern.starts_with("(?i)")) {
    out.caseless_ = true;
    pattern.remove_prefix(4);
  }
  if (pattern.starts_with("(?:") && pattern.ends_with(")")) pattern = pattern.substr(3, pattern.size() - 4);
  auto choice = parse_choice(pattern);
  // One literal the engine finds faster itself, with its own search for a rare byte.
  if (!choice || choice->size() < 2 || choice->size() > kMaxLiterals) return std::nullopt;
  for (std::string& bytes : *choice) {
    Literal lit;
    if (out.caseless_) {
      for (char& c : bytes) c = static_cast<char>(lower(static_cast<unsigned char>(c)));
      for (char c : bytes) lit.has_partner |= has_partner(static_cast<unsigned char>(c));
    }
    lit.bytes = std::move(bytes);
    if (!place_probe(lit, out.caseless_)) return std::nullopt;
    out.literals_.push_back(std::move(lit));
  }
  return out;
}

Expected<void> LiteralLines::search(std::string_view text, const LineCheck& check,
                                    std::vector<MatchedLine>& out) const {
  const char* p = text.data();
  const std::size_t n = text.size();
  const std::size_t count = literals_.size();
  std::array<Probe, kMaxLiterals> probes;
  for (std::size_t j = 0; j < count; ++j) {
    const Literal& lit = literals_[j];
    probes[j].first = probe_byte(static_cast<unsigned char>(lit.bytes[lit.probe]), caseless_);
    probes[j].second = lit.single
                           ? ProbeByte{0, 0, true}
                           : probe_byte(static_cast<unsigned char>(lit.bytes[lit.probe + 1]), caseless_);
  }
  const auto probe_at = [&](std::size_t j, std::size_t pos) {
    const Probe& pr = probes[j];
    if (!pr.first.is(static_cast<unsigned char>(p[pos]))) return false;
    return pr.second.any || (pos + 1 < n && pr.second.is(static_cast<unsigned char>(p[pos + 1])));
  };

  const Blocks blocks(probes, count, caseless_);
#if defined(QAVO_SCAN_AVX2)
  const bool wide = !blocks.single && has_avx2();
#endif
  // The next block at or after `at` with a place where some probe may be:
  // true with `at` on its start, `bits` its places (bit k: at + k) and
  // `width` its length; false once none is left.
  const auto next_block = [&](std::size_t& at, std::uint32_t& bits, std::size_t& width) {
#if defined(QAVO_SCAN_AVX2)
    width = 32;
    if (wide && scan_blocks_avx2(blocks, p, n, at, bits)) return true;
#endif
#if defined(__SSE2__)
    width = 16;
    if (scan_blocks_sse2(blocks, p, n, at, bits)) return true;
#endif
    // The last few places one by one.
    for (; at < n; at += width) {
      width = std::min<std::size_t>(n - at, 32);
      bits = 0;
      for (std::size_t k = 0; k < width; ++k)
        for (std::size_t j = 0; j < count; ++j)
          if (probe_at(j, at + k)) bits |= std::uint32_t{1} << k;
      if (bits != 0) return true;
    }
    return false;
  };
  const auto holds = [&](const Literal& lit, std::size_t start) {
    if (start + lit.bytes.size() > n) return false;
    if (!caseless_) return std::memcmp(p + start, lit.bytes.data(), lit.bytes.size()) == 0;
    for (std::size_t i = 0; i < lit.bytes.size(); ++i)
      if (lower(static_cast<unsigned char>(p[start + i])) != static_cast<unsigned char>(lit.bytes[i]))
        return false;
    return true;
  };
  // Whether a match of `lit` through a wider character could hold its probe at `pos`.
  const auto may_be_wider = [&](const Literal& lit, std::size_t pos) {
    if (!caseless_ || !lit.has_partner) return false;
    const std::size_t from = pos - std::min(pos, kMaxPartnerBytes * lit.probe);
    const std::size_t to = std::min(n, pos + kMaxPartnerBytes * lit.bytes.size());
    return ascii_prefix(text.substr(from, to - from)) < to - from;
  };

  Scan scan{.text = text};
  std::size_t at = 0, width = 0;
  std::uint32_t bits = 0;
  while (at < n && next_block(at, bits, width)) {
    const std::size_t block = at;
    at += width;  // unless a line is taken below
    for (; bits != 0; bits &= bits - 1) {
      const std::size_t pos = block + static_cast<std::size_t>(std::countr_zero(bits));
      bool hit = false, doubtful = false;
      for (std::size_t j = 0; j < count && !hit; ++j) {
        if (!probe_at(j, pos)) continue;
        const Literal& lit = literals_[j];
        hit = pos >= lit.probe && holds(lit, pos - lit.probe);
        doubtful = doubtful || (!hit && may_be_wider(lit, pos));
      }
      if (!hit && !doubtful) continue;
      const Scan::Line line = scan.line_at(pos);
      if (!hit) {
        auto checked = check(text.substr(line.start, line.text_end - line.start));
        if (!checked) return std::unexpected(std::move(checked.error()));
        hit = *checked;
      }
      if (hit) out.push_back(MatchedLine{scan.number, line.start, line.text_end});
      at = scan.floor = line.next;  // the scan goes on at the next line
      break;
    }
  }
  return {};
}

}  // namespace qavo::file_search

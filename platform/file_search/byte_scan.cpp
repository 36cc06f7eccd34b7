/*
 * Scans in unaligned blocks of sixteen bytes under SSE2, then byte by byte for the rest, which is
 * the whole text without SSE2.
 */
#include "platform/file_search/byte_scan.hpp"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qavo::file_search {

std::size_t count_byte(std::string_view text, char byte) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0, count = 0;
#if defined(__SSE2__)
  // Per byte lane, counts of up to 255 blocks, then summed across the lanes.
  const __m128i want = _mm_set1_epi8(byte);
  while (i + 16 <= n) {
    __m128i lanes = _mm_setzero_si128();
    // A lane gains at most one per block, so 255 blocks fit a byte and a 256th could wrap it to 0.
    for (std::size_t blocks = 0; blocks < 255 && i + 16 <= n; ++blocks, i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      // A match compares as 0xFF, that is -1, so subtracting it adds one.
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(v, want));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
#endif
  for (; i < n; ++i) count += p[i] == byte;
  return count;
}

std::size_t ascii_prefix(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Bit k of the mask is the top bit of byte k: a mask of 0x0008 gives i + 3.
    if (const auto high = static_cast<unsigned>(_mm_movemask_epi8(v)); high != 0)
      return i + static_cast<std::size_t>(std::countr_zero(high));
  }
#endif
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

}  // namespace qavo::file_search

/*
 * Pins down the character classes by sample code points, each list of members paired with near
 * misses that must stay out.
 */
#include "platform/text/chars.hpp"

#include <gtest/gtest.h>

namespace qavo::text {
namespace {

TEST(Chars, WhiteSpaceIsTheUnicodeProperty) {
  for (char32_t cp : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000',
                      U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(is_whitespace(cp)) << std::hex << static_cast<uint32_t>(cp);
  }
  // Zero width space, the byte order mark and U+180E look like spaces but lack the property.
  // 0x110000 lies just past the last code point and must give false.
  for (char32_t cp : {U'a', U'\0', U'\u200b', U'\ufeff', U'\u180e', U'\x1c', char32_t{0x110000}}) {
    EXPECT_FALSE(is_whitespace(cp)) << std::hex << static_cast<uint32_t>(cp);
  }
}

TEST(Chars, AlphanumericMeansLettersAndNumbers) {
  // Numbers of all three kinds count: a decimal digit (U+0663), a fraction (U+00BD) and a Roman
  // numeral (U+2167).
  for (char32_t cp : {U'a', U'Z', U'0', U'\u00e9', U'\u65e5', U'\u0663', U'\u00bd', U'\u2167', U'\u03c9'}) {
    EXPECT_TRUE(is_alphanumeric(cp)) << std::hex << static_cast<uint32_t>(cp);
  }
  for (char32_t cp : {U'_', U'-', U' ', U'.', U'\u00a0', U'\U0001F600', U'\u2014'}) {
    EXPECT_FALSE(is_alphanumeric(cp)) << std::hex << static_cast<uint32_t>(cp);
  }
}

TEST(Chars, PrintableAndGraphemeExtend) {
  for (char32_t cp : {U' ', U'a', U'~', U'\u00e9', U'\u65e5', U'\U0001F600', U'\uFFFD', U'\u0301'}) {
    EXPECT_TRUE(is_printable(cp)) << std::hex << static_cast<uint32_t>(cp);
  }
  // Of the white space, the plain ASCII space alone is printable; U+00A0 and U+3000 are not.
  // Private use (U+E000) and unassigned (U+0378) code points are out too.
  for (char32_t cp : {U'\0', U'\x7f', U'\u0085', U'\u00a0', U'\u200b', U'\u2028', U'\u3000', U'\ue000',
                      char32_t{0x0378}, char32_t{0x110000}}) {
    EXPECT_FALSE(is_printable(cp)) << std::hex << static_cast<uint32_t>(cp);
  }
  EXPECT_TRUE(is_grapheme_extend(U'\u0301'));
  EXPECT_TRUE(is_grapheme_extend(U'\ufe0f'));   // a variation selector
  EXPECT_TRUE(is_grapheme_extend(U'\u20dd'));   // an enclosing mark
  EXPECT_FALSE(is_grapheme_extend(U'\u200d'));  // the joiner is a format character
  EXPECT_FALSE(is_grapheme_extend(U'e'));
}

}  // namespace
}  // namespace qavo::text

/*
 * Answers property questions about one code point from ICU's tables, with plain comparisons for
 * ASCII in three of the four tests; values above U+10FFFF reach ICU as -1, which has no binary
 * property.
 */
#include "platform/text/chars.hpp"

#include <unicode/uchar.h>

namespace qavo::text {
namespace {

// ICU takes signed code points; values beyond Unicode have no properties.
UChar32 as_icu(char32_t cp) { return cp <= 0x10FFFF ? static_cast<UChar32>(cp) : -1; }

}  // namespace

bool is_whitespace(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= '\t' && cp <= '\r');  // fast path
  return u_hasBinaryProperty(as_icu(cp), UCHAR_WHITE_SPACE);
}

bool is_alphanumeric(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  UChar32 c = as_icu(cp);
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

bool is_printable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  if (cp > 0x10FFFF) return false;
  // U+0020 is itself in Zs and counts as printable only because the ASCII branch answers first;
  // U+00A0 gets this far and is refused.
  constexpr uint32_t kUnprintable = U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CS_MASK | U_GC_CO_MASK | U_GC_CN_MASK |
                                    U_GC_ZL_MASK | U_GC_ZP_MASK | U_GC_ZS_MASK;
  return (U_GET_GC_MASK(as_icu(cp)) & kUnprintable) == 0;
}

bool is_grapheme_extend(char32_t cp) { return u_hasBinaryProperty(as_icu(cp), UCHAR_GRAPHEME_EXTEND); }

}  // namespace qavo::text

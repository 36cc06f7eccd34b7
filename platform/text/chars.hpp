#pragma once
// Unicode properties of single characters (code points).
namespace qavo::text {

// The White_Space property: tab to carriage return, space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. Not
// U+200B (zero width space) nor U+FEFF.
bool is_whitespace(char32_t cp);

// A letter or digit in the Unicode sense: the Alphabetic property or a
// numeric general category (Nd, Nl, No).
bool is_alphanumeric(char32_t cp);

// Printable: everything except controls (Cc), format characters (Cf),
// surrogates, private use, unassigned code points, line and paragraph
// separators, and spaces other than U+0020.
bool is_printable(char32_t cp);

// The Grapheme_Extend property: combining marks and the like, which attach
// to the character before them.
bool is_grapheme_extend(char32_t cp);

}  // namespace qavo::text

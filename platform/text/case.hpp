#pragma once
// Case mapping of UTF-8 text with the Unicode full mappings, independent of
// any locale: one character may become several ("ß" upper-cases to "SS",
// "İ" lower-cases to "i" and U+0307), and a capital sigma that ends a word
// lower-cases to the final "ς". Bytes that are not UTF-8 pass unchanged.
#include <string>
#include <string_view>

namespace qavo::text {

std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// Equality when ASCII letters are compared without case; other bytes exactly.
bool eq_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace qavo::text

#pragma once
// The debug forms of records in log and error texts: quoted texts, optional
// values as Some(...) or None, lists, and secrets masked.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qavo {

// What a secret shows as.
inline constexpr std::string_view kRedacted = "<redacted>";

// "a\"b\n": between double quotes, with \" \\ \n \r \t and \u{hex} for the
// other control characters.
std::string debug_quote(const std::string& s);
// Some("text") or None.
std::string debug_text(const std::optional<std::string>& s);
// Some(<redacted>) or None.
std::string debug_secret(const std::optional<std::string>& s);
// ["a", "b"]
std::string debug_list(const std::vector<std::string>& items);
// {"KEY": <redacted>, ...}: the keys shown, every value masked.
std::string debug_masked_map(const std::map<std::string, std::string>& m);

}  // namespace qavo

#pragma once
// Pieces of the log forms of the configuration records, in the quoted style
// of CodeError::debug, with secrets masked.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qavo::config {

// Some("text") or None.
std::string debug_text(const std::optional<std::string>& s);
// Some(<redacted>) or None.
std::string debug_secret(const std::optional<std::string>& s);
// ["a", "b"]
std::string debug_list(const std::vector<std::string>& items);
// {"KEY": <redacted>, ...}: the keys shown, every value masked.
std::string debug_masked_map(const std::map<std::string, std::string>& m);

}  // namespace qavo::config

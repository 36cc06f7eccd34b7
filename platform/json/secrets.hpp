#pragma once
// Masking secrets in error and log texts. A reader's message may quote the
// value it could not read (`invalid type: string "sk-...", expected u64`,
// "unknown variant `sk-...`"); a secret put in the wrong place must not come
// back in such a text.
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"

namespace qavo::json {

// `message` with every quotation of one of `secrets` (in the forms the JSON
// reader's messages use: string "..." and `...`) replaced by the mask.
std::string redact(std::string message, const std::vector<std::string>& secrets);

// Appends the string values of the secret keys found anywhere in `doc`
// (API keys, OAuth client secrets and access tokens, in either spelling).
void collect_secret_values(const json::Value& doc, std::vector<std::string>& out);

}  // namespace qavo::json

/*
 * Finds the secrets of a document and masks them in message texts. collect_secret_values gathers
 * the strings to hide, and redact replaces them where a message quotes them. The quotation marks
 * are part of what is matched, so a short secret such as "a" does not blot out ordinary letters.
 */
#include "platform/json/secrets.hpp"

#include <algorithm>
#include <array>

#include "platform/base/debug_form.hpp"
#include "platform/json/in.hpp"
#include "platform/json/node.hpp"

namespace qavo::json {
namespace {

void replace_all(std::string& text, const std::string& needle, const std::string& with) {
  // An empty needle is found at every position, so the loop below would never end.
  if (needle.empty()) return;
  // The search resumes after the inserted text, so a replacement that contains the needle is not
  // replaced again.
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + with.size()))
    text.replace(at, needle.size(), with);
}

bool is_secret_key(std::string_view key) {
  static constexpr std::array<std::string_view, 6> kKeys = {"apiKey",        "api_key",     "clientSecret",
                                                            "client_secret", "accessToken", "access_token"};
  return std::ranges::find(kKeys, key) != kKeys.end();
}

}  // namespace

std::string redact(std::string message, const std::vector<std::string>& secrets) {
  const std::string mask(kRedacted);
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    json::Node n;
    n.kind = json::Node::Kind::String;
    n.text = std::string_view(secret);
    replace_all(message, json::describe(n),
                "string " + mask);  // string "...", escaped as the reader writes it
    replace_all(message, "`" + secret + "`", "`" + mask + "`");
  }
  return message;
}

void collect_secret_values(const json::Value& doc, std::vector<std::string>& out) {
  if (doc.is_array()) {
    for (const json::Value& item : doc) collect_secret_values(item, out);
  } else if (doc.is_object()) {
    for (const auto& [key, value] : doc.items()) {
      if (value.is_string() && is_secret_key(key)) out.push_back(value.get<std::string>());
      // Descends even under a secret key, whose value may be an object or array holding further
      // secrets.
      collect_secret_values(value, out);
    }
  }
}

}  // namespace qavo::json

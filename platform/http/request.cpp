/*
 * Builds request bodies and spells methods for the wire; form bodies go through a byte-wise
 * percent encoder that appends to one growing string.
 */
#include "platform/http/request.hpp"

namespace qavo::http {
namespace {

// Works on bytes, not characters: "é" in UTF-8 becomes %C3%A9, and "a b&c" becomes a+b%26c.
void encode_into(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    // Unsigned, since a negative char shifted right would index kHex out of bounds.
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '*' ||
                 c == '-' || c == '.' || c == '_';
    if (plain) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

}  // namespace

std::string_view method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

RequestBody RequestBody::json(std::string text) {
  return RequestBody{"application/json", std::move(text), nullptr};
}

RequestBody RequestBody::json(std::shared_ptr<const std::string> text) {
  // The bytes stay empty because the shared text is sent in their place.
  return RequestBody{"application/json", {}, std::move(text)};
}

RequestBody RequestBody::form(const std::vector<std::pair<std::string, std::string>>& fields) {
  return RequestBody{"application/x-www-form-urlencoded", form_urlencode(fields), nullptr};
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Each field adds at least "=", so this test holds even after an empty name and value.
    if (!out.empty()) out += '&';
    encode_into(out, name);
    out += '=';
    encode_into(out, value);
  }
  return out;
}

}  // namespace qavo::http

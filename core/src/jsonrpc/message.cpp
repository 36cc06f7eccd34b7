#include "jsonrpc/message.hpp"

#include "platform/json/write.hpp"

namespace qavo::jsonrpc {

Shape classify(const json::Node& message) {
  Shape shape;
  if (message.kind != json::Node::Kind::Object) return shape;
  bool has_method = false;
  bool valid = true;
  for (std::size_t m = 0; m < message.member_count(); ++m) {
    const std::string_view key = message.key(m).text;
    const json::Node& value = message.value(m);
    if (key == "jsonrpc") {
      valid = valid && value.kind == json::Node::Kind::String && value.text == "2.0";
    } else if (key == "method") {
      valid = valid && value.kind == json::Node::Kind::String;
      has_method = true;
      shape.method = value.text;
    } else if (key == "id" && value.kind != json::Node::Kind::Null) {
      shape.id = &value;
    }
  }
  if (!valid) return shape;  // Invalid, its id kept: the request it names can fail at once
  if (has_method)
    shape.kind = shape.id ? Kind::Request : Kind::Notification;
  else
    shape.kind = shape.id ? Kind::Response : Kind::Invalid;
  return shape;
}

std::string id_text(const json::Node& id) { return json::dump(json::to_value(id)); }

std::string answer_request(const json::Node& id, std::string_view method) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":" + id_text(id);
  if (method == "ping")
    out += ",\"result\":{}}";
  else
    out += ",\"error\":{\"code\":-32601,\"message\":\"Method not found\"}}";
  return out;
}

namespace {

// A small scanner over the head of one JSON object: enough to step over
// the values of the members before "id", never more than the head holds.
struct HeadScanner {
  std::string_view s;
  std::size_t i = 0;

  void skip_space() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  bool eat(char c) {
    skip_space();
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // A string from its opening quote; its raw text (escapes kept).
  std::optional<std::string_view> string() {
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    const std::size_t from = ++i;
    while (i < s.size()) {
      if (s[i] == '\\') {
        i += 2;
        continue;
      }
      if (s[i] == '"') return s.substr(from, i++ - from);
      ++i;
    }
    return std::nullopt;
  }
  // Steps over one value; false when the head ends inside it.
  bool skip_value() {
    skip_space();
    if (i >= s.size()) return false;
    if (s[i] == '"') return string().has_value();
    if (s[i] == '{' || s[i] == '[') {
      int depth = 0;
      while (i < s.size()) {
        const char c = s[i];
        if (c == '"') {
          if (!string()) return false;
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        ++i;
        if (depth == 0) return true;
      }
      return false;
    }
    while (i < s.size() && s[i] != ',' && s[i] != '}') ++i;
    return i < s.size();
  }
};

}  // namespace

std::optional<std::string> id_in_head(std::string_view head) {
  HeadScanner in{head};
  if (!in.eat('{')) return std::nullopt;
  for (;;) {
    in.skip_space();
    const auto key = in.string();
    if (!key || !in.eat(':')) return std::nullopt;
    in.skip_space();
    if (*key == "id") {
      const std::size_t from = in.i;
      if (!in.skip_value()) return std::nullopt;
      std::string_view value = head.substr(from, in.i - from);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      if (value.empty() || value.front() == '{' || value.front() == '[' || value == "null")
        return std::nullopt;
      // Parsed so that "1" and "1.0e0" or escaped strings key as the
      // complete message would.
      auto parsed = json::parse_node(value);
      if (!parsed) return std::nullopt;
      return id_text(*parsed);
    }
    if (!in.skip_value() || !in.eat(',')) return std::nullopt;
  }
}

}  // namespace qavo::jsonrpc

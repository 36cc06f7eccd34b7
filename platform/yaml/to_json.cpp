// yaml-cpp builds the document's node tree and throws on a syntax error; the
// walk below turns that tree into a json::Value. yaml-cpp stays inside this
// file.
#include "platform/yaml/to_json.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace qavo::yaml {
namespace {

// Nesting deeper than any configuration needs, and a node count that an
// alias repeated inside aliases cannot push past.
constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxNodes = 100000;

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (s == w) return true;
  return false;
}

// An integer of the core schema (decimal, 0o octal, 0x hex), if it fits.
std::optional<json::Value> as_integer(std::string_view s) {
  // A sign and a base prefix exclude each other: "0x1F" gives 31, but "-0x1F" is read in base 10,
  // stops at the x and is refused. A leading zero alone changes nothing, so "010" is 10.
  int base = 10;
  bool negative = false;
  std::string_view digits = s;
  if (digits.starts_with("0x")) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.starts_with("0o")) {
    base = 8;
    digits.remove_prefix(2);
  } else if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  // Parsing into an unsigned type accepts no minus sign, so a second sign as in "--5" fails here.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // The whole text must be consumed. A decimal of 2^64 or more is out of range here, and
  // plain_scalar then tries it as a float.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (!negative) return json::Value(magnitude);
  // The magnitude of the smallest int64 is 2^63, one more than the largest int64. It is handled
  // apart because casting it to signed and negating would overflow.
  constexpr auto kMinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  if (magnitude > kMinMagnitude) return std::nullopt;
  return json::Value(magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                : -static_cast<std::int64_t>(magnitude));
}

// A float of the core schema, including .inf and .nan.
std::optional<json::Value> as_float(std::string_view s) {
  std::string_view body = s;
  const bool negative = body.starts_with('-');
  if (body.starts_with('-') || body.starts_with('+')) body.remove_prefix(1);
  if (one_of(body, {".inf", ".Inf", ".INF"}))
    return json::Value(negative ? -std::numeric_limits<double>::infinity()
                                : std::numeric_limits<double>::infinity());
  // Compared with the unstripped text, so a signed ".nan" is not a number and stays text.
  if (one_of(s, {".nan", ".NaN", ".NAN"})) return json::Value(std::numeric_limits<double>::quiet_NaN());
  // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  std::size_t i = 0;
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++frac_digits;
  }
  // Needs a digit on at least one side of the point: "1." and ".5" pass, "." does not. This also
  // refuses "inf" and "nan", which from_chars would accept.
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
    // An exponent mark needs digits after it, so "1e" and "1e+" stay text.
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double v = 0;
  // from_chars rejects a leading plus, so "+1.5" is parsed as "1.5".
  const std::string text(s.starts_with('+') ? s.substr(1) : s);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A number beyond the range of double, such as "1e999", fails here and ends up as text.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return json::Value(v);
}

// A plain scalar typed by the core schema; anything else is its text.
json::Value plain_scalar(const std::string& s) {
  if (one_of(s, {"", "~", "null", "Null", "NULL"})) return nullptr;
  if (one_of(s, {"true", "True", "TRUE"})) return true;
  if (one_of(s, {"false", "False", "FALSE"})) return false;
  // Integers go first because the float grammar also matches them; in the other order "10" would
  // become a double.
  if (auto i = as_integer(s)) return std::move(*i);
  if (auto f = as_float(s)) return std::move(*f);
  return s;
}

// The core schema's nulls and booleans; any other plain scalar is its text.
json::Value plain_text_scalar(const std::string& s) {
  // Numbers keep their spelling here: "1.10" stays "1.10", where plain_scalar would give 1.1.
  if (one_of(s, {"", "~", "null", "Null", "NULL"})) return nullptr;
  if (one_of(s, {"true", "True", "TRUE"})) return true;
  if (one_of(s, {"false", "False", "FALSE"})) return false;
  return s;
}

// Converts a node tree depth first; the first error passes up through the recursion and the partly
// built result is dropped. One object serves one document, because its node count is never reset.
class Walk {
 public:
  explicit Walk(const ReadOptions& options) : options_(options) {}

  Expected<json::Value> value(const YAML::Node& node, int depth) {
    // The root has depth 0, so depth 64 is still accepted and 65 is refused. This bounds the
    // recursion.
    if (depth > kMaxDepth) return std::unexpected(Error("YAML nesting is too deep"));
    // Counts visits, not distinct nodes: a node reached through ten aliases counts ten times,
    // along with everything below it.
    if (++nodes_ > kMaxNodes) return std::unexpected(Error("YAML document has too many nodes"));
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null: return nullptr;
      case YAML::NodeType::Scalar: {
        // "!" marks a quoted scalar; "?" a plain one, whose type is read from its text.
        const std::string& tag = node.Tag();
        // Thus a quoted "10" stays text while a plain 10 goes on to the scalar rules.
        if (tag == "!" || tag == "tag:yaml.org,2002:str") return json::Value(node.Scalar());
        return options_.plain_scalars_as_text ? plain_text_scalar(node.Scalar())
                                              : plain_scalar(node.Scalar());
      }
      case YAML::NodeType::Sequence: {
        json::Value out = json::Value::array();
        for (const YAML::Node& item : node) {
          auto v = value(item, depth + 1);
          if (!v) return v;
          out.push_back(std::move(*v));
        }
        return out;
      }
      case YAML::NodeType::Map: {
        json::Value out = json::Value::object();
        for (const auto& entry : node) {
          if (!entry.first.IsScalar()) return std::unexpected(Error("YAML mapping key is not a scalar"));
          // Keys are not typed: a plain 1 and a quoted "1" are the same key.
          const std::string& key = entry.first.Scalar();
          if (out.contains(key)) {
            if (refuses_repeat(key, depth))
              return std::unexpected(Error(fmt::format("duplicate field `{}`", key)));
            // The first value stays. The repeated one is skipped unread, so it is neither counted
            // nor checked for errors.
            continue;
          }
          auto v = value(entry.second, depth + 1);
          if (!v) return v;
          out[key] = std::move(*v);
        }
        return out;
      }
    }
    // The node types listed above return inside the switch; this covers a value outside them.
    return nullptr;
  }

 private:
  bool refuses_repeat(const std::string& key, int depth) const {
    // Without a unique_keys list, a repeat is refused at every depth.
    if (!options_.unique_keys) return true;
    // With a list, only the listed keys of the root mapping must be unique. If it holds "name", a
    // second top-level "name" is an error, but a repeat inside a nested mapping is skipped; an
    // empty list tolerates every repeat.
    return depth == 0 && std::ranges::find(*options_.unique_keys, key) != options_.unique_keys->end();
  }

  // Held by reference, so the options must outlive the walk.
  const ReadOptions& options_;
  std::size_t nodes_ = 0;
};

}  // namespace

// The temporary options live until the full call returns, which covers the walk's reference to
// them.
Expected<json::Value> to_json(std::string_view text) { return to_json(text, ReadOptions{}); }

Expected<json::Value> to_json(std::string_view text, const ReadOptions& options) {
  YAML::Node root;
  try {
    // Only the first document of a multi-document stream is loaded, and an empty text gives a null
    // node, hence a JSON null.
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return std::unexpected(Error(e.what()));
  }
  // Reading nodes can throw as well, so the walk has its own handler and callers get library
  // failures as an Error.
  try {
    return Walk(options).value(root, 0);
  } catch (const YAML::Exception& e) {
    return std::unexpected(Error(e.what()));
  }
}

}  // namespace qavo::yaml

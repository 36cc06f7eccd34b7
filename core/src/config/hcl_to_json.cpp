#include "config/hcl_to_json.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/text/case.hpp"
#include "platform/text/utf8.hpp"
#include "platform/trace/log.hpp"

namespace qavo {
namespace {

// Identifiers, as written, whose blocks keep their keys (variable names and
// header names are not ours to rename) and whose blocks repeat into a list.
bool keeps_keys(std::string_view identifier) { return identifier == "env" || identifier == "headers"; }
bool is_repeated(std::string_view identifier) {
  return identifier == "providers" || identifier == "models" || identifier == "mcp_servers";
}

// Inserts `value` under `key`; a key already present is replaced, as the
// reading rules want, but not in silence.
void insert(json::Value& object, const std::string& key, json::Value value) {
  if (object.contains(key))
    trace::warn("Configuration key `{}` given more than once; the last value is kept", key);
  object[key] = std::move(value);
}

json::Value number_to_json(const hcl::Number& n) {
  if (n.is_integer()) return n.integer();
  const double d = n.as_double();
  if (!std::isfinite(d)) return nullptr;
  return d;
}

std::string object_key(const hcl::Expression& key) {
  if (const auto* v = key.get_if<hcl::Variable>()) return v->name;
  if (const auto* s = key.get_if<hcl::String>()) return s->value;
  return std::string(key.diagnostic_text());
}

// The variable env() reads: its first argument when that is a string.
const std::string* env_argument(const hcl::FuncCall& call) {
  if (call.args.empty()) return nullptr;
  const auto* name = call.args.front().get_if<hcl::String>();
  return name != nullptr ? &name->value : nullptr;
}

json::Value env_call(const hcl::FuncCall& call, std::vector<std::string>* env_values) {
  if (call.args.empty()) {
    trace::warn("env() called with no arguments");
    return nullptr;
  }
  const std::string* name = env_argument(call);
  if (name == nullptr) {
    trace::warn("env() expects a string argument, got: {}", call.args.front().diagnostic_text());
    return nullptr;
  }
  // The value is never logged: environment variables carry the credentials.
  // A name holding a NUL byte names no variable (the C interface would cut it short).
  const bool nameable = name->find('\0') == std::string::npos;
  const char* value = nameable ? std::getenv(name->c_str()) : nullptr;
  if (value == nullptr || !text::is_valid_utf8(value)) {
    trace::debug("env(\"{}\") is not set, returning null", *name);
    return nullptr;
  }
  if (env_values != nullptr) env_values->emplace_back(value);
  return std::string(value);
}

// The env() calls that the conversion evaluates: those in attribute values,
// inside arrays and object values; any other expression stands as its text.
void collect_env_names(const hcl::Expression& expr, std::vector<std::string>& names) {
  switch (expr.kind()) {
    case hcl::Kind::Array:
      for (const hcl::Expression& e : expr.as<hcl::Array>().elements) collect_env_names(e, names);
      return;
    case hcl::Kind::Object:
      for (const hcl::ObjectItem& item : expr.as<hcl::Object>().items) collect_env_names(item.value, names);
      return;
    case hcl::Kind::FuncCall: {
      const auto& call = expr.as<hcl::FuncCall>();
      const std::string* name = call.name == "env" ? env_argument(call) : nullptr;
      if (name != nullptr && std::ranges::find(names, *name) == names.end()) names.push_back(*name);
      return;
    }
    case hcl::Kind::Null:
    case hcl::Kind::Bool:
    case hcl::Kind::Number:
    case hcl::Kind::String:
    case hcl::Kind::Template:
    case hcl::Kind::Variable:
    case hcl::Kind::Traversal:
    case hcl::Kind::Parenthesis:
    case hcl::Kind::Conditional:
    case hcl::Kind::Operation:
    case hcl::Kind::ForExpr: return;
  }
}

void collect_env_names(const hcl::Body& body, std::vector<std::string>& names) {
  for (const hcl::Attribute& a : body.attributes) collect_env_names(a.expr, names);
  for (const hcl::Block& b : body.blocks) collect_env_names(b.body, names);
}

}  // namespace

std::string snake_to_camel(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool upper_next = false;
  for (const text::CodePoint& c : text::code_points(text)) {
    const std::string_view ch = text.substr(c.offset, c.length);
    if (ch == "_") {
      upper_next = true;
    } else if (upper_next) {
      out += text::to_upper(ch);
      upper_next = false;
    } else {
      out += ch;
    }
  }
  return out;
}

std::vector<std::string> env_names_under(const hcl::Body& body, std::string_view key) {
  std::vector<std::string> names;
  for (const hcl::Attribute& a : body.attributes)
    if (a.key == key) collect_env_names(a.expr, names);
  for (const hcl::Block& b : body.blocks)
    if (b.identifier == key) collect_env_names(b.body, names);
  return names;
}

json::Value eval_func_call(const hcl::FuncCall& call, std::vector<std::string>* env_values) {
  if (call.name == "env") return env_call(call, env_values);
  trace::warn("Unsupported HCL function: {}()", call.name);
  return call.name + "()";
}

json::Value hcl_expr_to_json(const hcl::Expression& expr, std::vector<std::string>* env_values) {
  switch (expr.kind()) {
    case hcl::Kind::Null: return nullptr;
    case hcl::Kind::Bool: return expr.as<hcl::Bool>().value;
    case hcl::Kind::Number: return number_to_json(expr.as<hcl::Number>());
    case hcl::Kind::String: return expr.as<hcl::String>().value;
    case hcl::Kind::Array: {
      json::Value out = json::Value::array();
      for (const hcl::Expression& e : expr.as<hcl::Array>().elements)
        out.push_back(hcl_expr_to_json(e, env_values));
      return out;
    }
    case hcl::Kind::Object: {
      // Keys of an object expression are data, never renamed.
      json::Value out = json::Value::object();
      for (const hcl::ObjectItem& item : expr.as<hcl::Object>().items)
        insert(out, object_key(item.key), hcl_expr_to_json(item.value, env_values));
      return out;
    }
    case hcl::Kind::FuncCall: return eval_func_call(expr.as<hcl::FuncCall>(), env_values);
    // Templates keep their text with interpolations unresolved; the other
    // forms are not evaluated either and stand as written.
    case hcl::Kind::Template:
    case hcl::Kind::Variable:
    case hcl::Kind::Traversal:
    case hcl::Kind::Parenthesis:
    case hcl::Kind::Conditional:
    case hcl::Kind::Operation:
    case hcl::Kind::ForExpr: return std::string(expr.diagnostic_text());
  }
  return nullptr;
}

json::Value hcl_body_to_json_inner(const hcl::Body& body, bool keep_keys,
                                   std::vector<std::string>* env_values) {
  json::Value out = json::Value::object();
  for (const hcl::Attribute& a : body.attributes)
    insert(out, keep_keys ? a.key : snake_to_camel(a.key), hcl_expr_to_json(a.expr, env_values));

  for (const hcl::Block& b : body.blocks) {
    const std::string key = keep_keys ? b.identifier : snake_to_camel(b.identifier);
    if (!b.labels.empty()) trace::warn("Labels of the `{}` block are ignored", b.identifier);
    json::Value converted = hcl_body_to_json_inner(b.body, keeps_keys(b.identifier), env_values);
    if (!is_repeated(b.identifier)) {
      insert(out, key, std::move(converted));
      continue;
    }
    if (!out.contains(key)) out[key] = json::Value::array();
    json::Value& list = out[key];
    if (list.is_array())
      list.push_back(std::move(converted));
    else
      trace::warn("A `{}` block is dropped: `{}` already holds a value that is not a list", b.identifier,
                  key);
  }
  return out;
}

}  // namespace qavo

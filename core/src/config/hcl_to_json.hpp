#pragma once
// The HCL-to-JSON step of configuration reading: a parsed HCL body becomes
// one JSON object whose keys are camelCase. Nothing is evaluated except the
// function env("NAME"), which reads an environment variable.
#include <string>
#include <string_view>
#include <vector>

#include "platform/hcl/body.hpp"
#include "platform/json/value.hpp"

namespace qavo {

// The body as a JSON object. Keys are camelCase (snake_to_camel) unless
// `keep_keys`; attributes first, then blocks; the bodies of `env` and
// `headers` blocks keep their keys as written; `providers`, `models` and
// `mcp_servers` blocks collect into arrays. A key given twice keeps its last
// value (with a warning). Values read from the environment are appended to
// `env_values` when it is given, so error texts can mask them.
json::Value hcl_body_to_json_inner(const hcl::Body& body, bool keep_keys,
                                   std::vector<std::string>* env_values = nullptr);

// One expression as a JSON value: literals as themselves, templates and
// unevaluated expressions as their text, function calls by eval_func_call.
json::Value hcl_expr_to_json(const hcl::Expression& expr, std::vector<std::string>* env_values = nullptr);

// env("NAME"): the variable's value, or null (unset, not valid UTF-8, no or
// a non-string argument). Any other function: the text "name()". Never fails.
json::Value eval_func_call(const hcl::FuncCall& call, std::vector<std::string>* env_values = nullptr);

// The names of the variables env() reads under the top-level attributes and
// blocks called `key` (as written, nested blocks and values included), each
// once, in order of appearance; read or not, set or not.
std::vector<std::string> env_names_under(const hcl::Body& body, std::string_view key);

// "max_tool_rounds" -> "maxToolRounds": every "_" dropped, the character after
// a run of them upper-cased (full Unicode mapping), the rest kept.
std::string snake_to_camel(std::string_view text);

}  // namespace qavo

/*
 * Reads a JSON string and parses it as a time; `out` is assigned only once both steps have
 * succeeded.
 */
#include "platform/json/time_field.hpp"

#include <string>

#include "platform/ids/rfc3339.hpp"
#include "platform/json/read.hpp"

namespace qavo::json {

Status read_rfc3339(In in, ids::SysTime& out) {
  std::string text;
  if (auto st = read(in, text); !st) return st;
  auto at = ids::parse_rfc3339(text);
  if (!at) return std::unexpected(in.error(at.error().to_string()));
  out = *at;
  return {};
}

}  // namespace qavo::json

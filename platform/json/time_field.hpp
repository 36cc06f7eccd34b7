#pragma once
// An RFC 3339 date-time field of a record (any offset taken to UTC); a text
// that is no such time fails with the parser's words at the value's place.
#include "platform/ids/clock.hpp"
#include "platform/json/in.hpp"

namespace qavo::json {

Status read_rfc3339(In in, ids::SysTime& out);

}  // namespace qavo::json

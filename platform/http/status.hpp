#pragma once
// Reason phrases of the HTTP status codes, as the IANA status code registry
// names them.
#include <cstdint>
#include <string>
#include <string_view>

namespace qavo::http {

// The standard reason phrase ("Not Found" for 404); empty for a code without one.
std::string_view reason_phrase(std::uint16_t status);
// The code and its phrase: "404 Not Found" (just "599" for a code without one).
std::string status_text(std::uint16_t status);

}  // namespace qavo::http

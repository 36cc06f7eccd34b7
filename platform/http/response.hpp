#pragma once
// A whole HTTP response: every status is a response, not an error.
#include <cstdint>
#include <string>

#include "platform/http/headers.hpp"

namespace qavo::http {

struct Response {
  std::uint16_t status = 0;
  // The fields of the final response head, in the order received.
  Headers headers;
  // The body as received (after content decoding), bytes not text.
  std::string body;
  // The body passed the size cap: `body` holds the first cap + 1 bytes and
  // the rest was not read.
  bool too_large = false;

  bool is_success() const { return status >= 200 && status <= 299; }
};

}  // namespace qavo::http

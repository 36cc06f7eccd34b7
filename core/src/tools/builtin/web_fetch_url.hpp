#pragma once
// The address `web_fetch` requests for the one a model wrote: models write
// addresses as people read them, with blanks and non-ASCII letters, which
// no HTTP client accepts as they are.
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace qavo::tools::builtin {

// `written` (beginning with "http://" or "https://") as an RFC 3986 address:
// in the user information, path, query and fragment every byte that may not
// stand there is percent-encoded (escapes already written are kept), and a
// host name with non-ASCII letters becomes its ASCII (IDNA) form. An address
// that is still no URI with a host and a valid port, or whose host name has no ASCII
// form, is an error naming the fault.
Expected<std::string> request_address(std::string_view written);

}  // namespace qavo::tools::builtin

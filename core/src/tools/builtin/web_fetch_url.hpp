#pragma once
// The address `web_fetch` requests for the one a model wrote: models write
// addresses as people read them, with blanks and non-ASCII letters, which
// no HTTP client accepts as they are.
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace qavo::tools::builtin {

// `written` (beginning with "http://" or "https://") as an RFC 3986 address:
// in the user information, path, query and fragment every byte that may not
// stand there is percent-encoded (escapes already written are kept), and a
// host name with non-ASCII letters becomes its ASCII (IDNA) form. An address
// that is still no URI with a host and a valid port, or whose host name has no ASCII
// form, is an error naming the fault.
Expected<std::string> request_address(std::string_view written);

// The one form hosts are matched in: case-folded, a trailing dot dropped,
// "localhost" as 127.0.0.1, and an IPv4 address in any form a resolver reads
// (shorthand "127.1", one number "2130706433", octal "0177.0.0.1", hex
// "0x7f.0.0.1") as its dotted quad. Other names are only folded.
std::string canonical_host(std::string_view host);

// The spellings of `address` that rules are matched against: as given, with
// its host in canonical form, and for the loopback address also with
// "localhost", so that a rule written either way meets every other spelling.
// The given form comes first; none is repeated.
std::vector<std::string> host_spellings(std::string_view address);

// Where a redirect's Location leads from the request address `base`
// (resolved as RFC 3986 says, the location made an address first): an
// error unless that is an http or https address with a host.
Expected<std::string> redirect_target(std::string_view base, std::string_view location);

}  // namespace qavo::tools::builtin

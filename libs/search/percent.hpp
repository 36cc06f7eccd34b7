#pragma once
// Percent-encoding of address components.
#include <string>
#include <string_view>

namespace qavo::search {

// Every byte except ASCII letters, digits and "-", "_", ".", "~" as "%" and
// two upper-case hexadecimal digits ("a b&c" gives "a%20b%26c").
std::string percent_encode(std::string_view text);

// Each "%" followed by two hexadecimal digits as the byte they name; any
// other byte, a malformed "%" included, stays. The result may be any bytes.
std::string percent_decode(std::string_view text);

}  // namespace qavo::search

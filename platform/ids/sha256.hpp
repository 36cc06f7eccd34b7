#pragma once
// SHA-256 digests.
#include <string>
#include <string_view>

namespace qavo::ids {

// The SHA-256 digest of the bytes, as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace qavo::ids

#pragma once
// Standard base64 (alphabet A-Z, a-z, 0-9, "+", "/"; "=" padding; no line
// breaks).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace qavo::ids {

// Encodes the bytes; an empty input gives "".
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Decodes padded standard base64. Refuses a length that is not a multiple of
// 4, characters outside the alphabet (whitespace included), misplaced
// padding and non-zero bits after the last byte, so every accepted text is
// the one base64_encode gives for its bytes.
Expected<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace qavo::ids

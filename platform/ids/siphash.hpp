#pragma once
// SipHash-1-3 (one compression round, three finalisation rounds) under the
// key (0, 0), giving 64 bits.
#include <cstdint>
#include <string_view>

namespace qavo::ids {

// The hash of exactly these bytes.
std::uint64_t siphash13(std::string_view bytes);

// The hash of a text as a keyed hash-map hasher is fed one: the text's bytes
// followed by the single byte 0xFF, which keeps ("ab", "c") and ("a", "bc")
// apart when several texts go into one hash.
std::uint64_t siphash13_text(std::string_view text);

}  // namespace qavo::ids

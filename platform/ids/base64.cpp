/*
 * Converts between bytes and base64 text through 24-bit groups: three bytes on one side, four
 * 6-bit values on the other. Encoding indexes the alphabet, and decoding uses a reverse table
 * built from that same alphabet at compile time. The decoder checks each group before writing its
 * bytes and gives up at the first fault, with the offset in the error.
 */
#include "platform/ids/base64.hpp"

#include <fmt/core.h>

#include <array>

namespace qavo::ids {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

// Decoded values stop at 63, so kInvalid cannot clash with one. "=" has no entry either, which is
// how padding in a wrong place gets noticed.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kDecode = make_decode_table();

Error bad_input(std::string_view what, std::size_t offset) {
  return Error(fmt::format("invalid base64: {} at offset {}", what, offset));
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The first byte goes on top: "Man" is 0x4D616E, which splits into 19, 22, 5, 46 and gives
    // "TWFu".
    std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(group >> 18) & 63]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    out.push_back(kAlphabet[(group >> 6) & 63]);
    out.push_back(kAlphabet[group & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits: "M" alone is 0x4D0000, giving 19 and 16, then two
    // pads: "TQ==".
    std::uint32_t group = bytes[i] << 16;
    if (rest == 2) group |= bytes[i + 1] << 8;
    out.push_back(kAlphabet[(group >> 18) & 63]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(group >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Expected<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::unexpected(
        Error(fmt::format("invalid base64: length {} is not a multiple of 4", text.size())));
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding may only fill the last one or two places of the final group.
    std::size_t pad = 0;
    // A "=" in the third place without one in the fourth leaves pad at 0, so the loop below
    // refuses it as misplaced.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      std::uint8_t v = 0;
      if (j < 4 - pad) {
        v = kDecode[static_cast<unsigned char>(text[i + j])];
        if (v == kInvalid) {
          return std::unexpected(
              bad_input(text[i + j] == '=' ? "misplaced padding" : "invalid character", i + j));
        }
      }
      // Padded places still shift in six zero bits, so the decoded bytes sit at the same positions
      // in each group.
      group = (group << 6) | v;
    }
    // The bits below the last decoded byte must be zero, else two texts
    // would decode to the same bytes.
    if ((pad == 1 && (group & 0xFF) != 0) || (pad == 2 && (group & 0xFFFF) != 0)) {
      // "TR==" makes the group 0x4D1000; its low 16 bits are not zero, so it is refused at offset
      // 1, the last character before the padding.
      return std::unexpected(bad_input("non-zero trailing bits", i + 3 - pad));
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

}  // namespace qavo::ids

#include "platform/ids/siphash.hpp"

#include <bit>
#include <string>

namespace qavo::ids {
namespace {

struct State {
  // The key is (0, 0), so the initial words are the bare constants.
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Message words are read little-endian whatever the host's byte order.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t{p[i]} << (8 * i);
  return m;
}

}  // namespace

std::uint64_t siphash13(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  State s;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) s.compress(load_le(p + i, 8));
  // The last word carries the remaining bytes and the length's low byte on top.
  s.compress(load_le(p + i, n - i) | (std::uint64_t{n & 0xFF} << 56));
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash13_text(std::string_view text) {
  std::string fed;
  fed.reserve(text.size() + 1);
  fed.append(text);
  fed.push_back('\xFF');
  return siphash13(fed);
}

}  // namespace qavo::ids

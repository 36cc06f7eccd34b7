// libFuzzer harness of the server-sent event splitter. Bytes may arrive cut
// anywhere, so the promise checked is that the cuts do not matter: the
// stream fed whole, fed byte by byte and fed in pieces of sizes taken from
// the input itself yields the same events and the same failure. Every
// event's texts are valid UTF-8.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/sse_parser.hpp"
#include "platform/text/utf8.hpp"
#include "tests/fuzz/broken.hpp"

namespace {

template <class... Detail>
[[noreturn]] void broken(const char* promise, Detail... detail) {
  qavo::fuzz::broken("fuzz_sse", promise, detail...);
}

using qavo::http::SseEvent;
using qavo::http::SseParser;

// A small bound, so that the over-long line and event paths are reached.
constexpr std::size_t kMaxBytes = 512;

struct Outcome {
  std::vector<SseEvent> events;
  std::optional<std::string> error;
  bool operator==(const Outcome&) const = default;
};

template <class NextSize>
Outcome feed(std::string_view input, NextSize next_size) {
  SseParser parser(kMaxBytes);
  Outcome out;
  for (std::size_t at = 0; at < input.size();) {
    const std::size_t n = std::min(next_size(at), input.size() - at);
    auto fed = parser.feed(input.substr(at, n), out.events);
    if (!fed) {
      out.error = fed.error().to_string();
      // A failed parser stays failed.
      auto again = parser.feed("data: x\n\n", out.events);
      if (again || again.error().to_string() != *out.error) broken("a failed parser stays failed");
      break;
    }
    at += n;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Outcome whole = feed(input, [&](std::size_t) { return input.size(); });
  for (const SseEvent& e : whole.events)
    if (!qavo::text::is_valid_utf8(e.data) || !qavo::text::is_valid_utf8(e.event) ||
        !qavo::text::is_valid_utf8(e.id))
      broken("event texts are valid UTF-8");
  if (feed(input, [](std::size_t) { return std::size_t{1}; }) != whole) broken("byte by byte equals whole");
  const auto by_input = [&](std::size_t at) { return std::size_t{1} + data[at] % 13; };
  if (feed(input, by_input) != whole) broken("pieces of any size equal whole");
  return 0;
}

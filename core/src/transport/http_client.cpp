#include "transport/http_client.hpp"

#include <fmt/core.h>

#include "platform/http/status.hpp"

namespace qavo::transport {

namespace {
rt::Task<std::optional<Expected<std::string>>> ended() { co_return std::nullopt; }
}  // namespace

// The source's own task, not a coroutine around it: a stream is read chunk
// by chunk, and each layer of a read is a frame made and freed.
rt::Task<std::optional<Expected<std::string>>> ByteStream::next() {
  if (!source_) return ended();
  return source_->next();
}

std::string normalize_base_url(std::string_view url) {
  const auto strip_slashes = [&url] {
    while (url.ends_with('/')) url.remove_suffix(1);
  };
  strip_slashes();
  while (url.ends_with("/v1")) url.remove_suffix(3);
  strip_slashes();
  return std::string(url);
}

std::uint16_t normalize_status(std::uint16_t status) { return status < 100 || status > 999 ? 500 : status; }

std::string status_display(std::uint16_t status) {
  const std::string_view phrase = http::reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}

}  // namespace qavo::transport

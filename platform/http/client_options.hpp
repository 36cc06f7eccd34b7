#pragma once
// How a Client is configured.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/http/headers.hpp"

namespace qavo::http {

enum class ProxyMode {
  NoProxy,          // no proxy, whatever the environment says
  FromEnvironment,  // http_proxy, https_proxy, all_proxy and no_proxy apply
};

struct ClientOptions {
  // Time allowed for one exchange, from connecting until the whole body has
  // been read (a streamed body included); none without. Zero or less makes
  // every request time out at once.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Sent on every request, unless the request sets a field of the same name.
  Headers default_headers;
  ProxyMode proxy = ProxyMode::NoProxy;
  // Redirects are followed only when asked, at most max_redirects in a row.
  bool follow_redirects = false;
  unsigned max_redirects = 10;
  // The User-Agent field; none is sent without one.
  std::optional<std::string> user_agent;
  // Offers every content encoding the library can decode, and decodes bodies.
  bool decompress = true;
  // A streamed body is read ahead at most this far past what its consumer
  // has taken; then the transfer pauses until the consumer catches up.
  std::size_t max_buffered_bytes = 256 * 1024;
  // A streamed response's head is handed over with its first body piece (or
  // at its end) instead of on its own, so that a short answer whose head and
  // body come apart wakes the awaiting task once. For exchanges whose head
  // alone tells the caller nothing it acts on before the body.
  bool head_with_body = false;
};

}  // namespace qavo::http

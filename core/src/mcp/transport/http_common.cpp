/*
 * Holds the pieces an HTTP exchange is put together from: the client and its headers, URL and body
 * text handling, bounded reading of bodies and event streams, and the handshake kept for replay.
 * Stream and body readers apply the same size bound and report a breach with the same error.
 * Handshake collects its two halves as they pass through note() and gives them out through
 * replay() only when both are there; one mutex guards them, so different tasks may note and
 * replay.
 */
#include "mcp/transport/http_common.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/http/url.hpp"
#include "platform/text/utf8.hpp"
#include "platform/trace/log.hpp"

namespace qavo::mcp::detail {

std::chrono::milliseconds time_limit(std::uint64_t secs) {
  // About 30 years: longer than any process lives.
  constexpr std::uint64_t kMaxSecs = 1'000'000'000;
  // The cap is applied before the signed cast: 1,000,000,000 s becomes 1,000,000,000,000 ms, which
  // fits the duration's 64-bit count.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kMaxSecs)));
}

std::string trim_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string with_path_suffix(std::string_view base, std::string_view suffix) {
  const auto scheme = base.find("://");
  const std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  // With no query or fragment the search gives npos, which min() turns into the full length.
  const std::size_t cut = std::min(base.find_first_of("?#", from), base.size());
  std::string path = trim_trailing_slashes(std::string(base.substr(0, cut)));
  path += suffix;
  path += base.substr(cut);
  return path;
}

Expected<std::shared_ptr<http::Client>> build_client(const std::map<std::string, std::string>& headers,
                                                     std::optional<std::chrono::milliseconds> time_limit,
                                                     bool head_with_body) {
  http::ClientOptions options;
  options.proxy = http::ProxyMode::NoProxy;
  options.head_with_body = head_with_body;
  if (time_limit) options.total_timeout = *time_limit;
  options.default_headers.set("content-type", "application/json");
  // The map orders names by their bytes, so of "X-Key" and "x-key" the lower-case spelling comes
  // later and wins. A configured content type replaces the default one in the same way.
  for (const auto& [name, value] : headers) {
    if (!http::is_valid_header_name(name) || !http::is_valid_header_value(value)) continue;
    options.default_headers.remove(name);
    options.default_headers.add(name, value);
  }
  Expected<http::Client> client = http::Client::build(std::move(options));
  if (!client) return std::unexpected(std::move(client.error()).context("Failed to build HTTP client"));
  return std::make_shared<http::Client>(std::move(*client));
}

void warn_if_credentials_exposed(std::string_view url, const std::map<std::string, std::string>& headers) {
  const bool credential = std::ranges::any_of(
      headers, [](const auto& h) { return http::header_name_equal(h.first, "authorization"); });
  // This only logs; the caller goes on and the request is not held back.
  if (credential && http::is_plain_http_to_remote(url)) {
    trace::warn("MCP credential sent over plain http to a host that is not loopback",
                {{"host", http::url_host(url)}});
  }
}

std::string body_text(const http::Headers& headers, std::string_view bytes) {
  std::string type(headers.get("content-type").value_or(""));
  std::ranges::transform(type, type.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (type.find("charset=iso-8859-1") != std::string::npos ||
      type.find("charset=latin1") != std::string::npos) {
    std::string out;
    for (unsigned char c : bytes) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        // A Latin-1 byte is its own code point, so two UTF-8 bytes are enough: 0xE9 becomes 0xC3
        // 0xA9.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }
  return text::to_utf8_lossy(bytes);
}

rt::Task<Expected<StreamEnd>> read_events(http::StreamingResponse response, EventHandler on_event,
                                          std::shared_ptr<const std::atomic<bool>> alive, bool answer) {
  // A line holds its field's name before the message ("data: "): the line
  // may be that much longer, and the message itself is held to the bound
  // here, the same bound as on every other transport.
  constexpr std::size_t kFieldBytes = std::string_view("data: ").size();
  http::SseParser parser(kMaxEventBytes + kFieldBytes);
  std::vector<http::SseEvent> events;
  for (;;) {
    std::optional<Expected<std::string>> piece = co_await response.next_chunk();
    // Tested before the piece is looked at, so a transfer that fails or ends after `alive` turned
    // false is reported as Stopped, not as an error.
    if (alive && !alive->load()) co_return StreamEnd::Stopped;
    if (!piece) co_return StreamEnd::Finished;
    if (!*piece) co_return std::unexpected(std::move(piece->error()));
    events.clear();
    Expected<void> fed = parser.feed(**piece, events);
    // The events completed before an overlong line are still delivered.
    for (http::SseEvent& event : events) {
      // The parser's allowance is for "data: " with its space; a line without that space could
      // bring a message one byte over the bound.
      if (event.data.size() > kMaxEventBytes) co_return std::unexpected(too_long_error());
      // Awaiting the handler here keeps events in order and holds back the next read until it is
      // finished. When it yields false, later events of the same piece are dropped.
      if (!co_await on_event(std::move(event))) {
        if (answer) response.discard_rest();
        co_return StreamEnd::Stopped;
      }
    }
    if (!fed) co_return std::unexpected(std::move(fed.error()));
  }
}

Error too_long_error() {
  return Error(fmt::format("MCP message longer than {} bytes", jsonrpc::kMaxMessageBytes));
}

// The cause is recognised by its wording, so a change to the splitter's message must keep " longer
// than " or the error falls through to the general context.
Error stream_error(Error cause) {
  // The splitter's bound is the message bound (see read_events).
  if (cause.message().find(" longer than ") != std::string::npos) return too_long_error();
  return std::move(cause).context("SSE stream error");
}

Error not_a_response() {
  return Error(std::string(kNotAResponse)).context("Failed to parse JSON-RPC response");
}

bool Handshake::done() const {
  std::lock_guard lock(mu_);
  return initialize_ && initialized_;
}

void Handshake::note(const JsonRpcRequest& request) {
  // Other methods leave before the lock, so ordinary calls do not contend for it.
  if (request.method != "initialize") return;
  std::lock_guard lock(mu_);
  initialize_ = request;
}

void Handshake::note(const JsonRpcNotification& notification) {
  if (notification.method != "notifications/initialized") return;
  std::lock_guard lock(mu_);
  // Kept as finished text because a notification has no id to change, while the request stays a
  // record so that replay() can give it a new one.
  initialized_ = to_text(notification);
}

std::optional<std::pair<std::string, std::string>> Handshake::replay(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  if (!initialize_ || !initialized_) return std::nullopt;
  // Works on a copy, so the kept request is unchanged and can be replayed again with another id.
  JsonRpcRequest again = *initialize_;
  again.id = id;
  return std::pair{to_text(again), *initialized_};
}

rt::Task<Expected<std::string>> read_body(http::StreamingResponse response) {
  Expected<http::Response> whole = co_await response.read_all(kMaxEventBytes);
  if (!whole) co_return std::unexpected(std::move(whole.error()));
  // A body over the bound arrives as a successful read with this flag set, so it has to be turned
  // into an error here.
  if (whole->too_large) co_return std::unexpected(too_long_error());
  co_return std::move(whole->body);
}

}  // namespace qavo::mcp::detail

#include "mcp/transport/streamable_http.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "mcp/transport/http_common.hpp"
#include "platform/http/status.hpp"
#include "platform/http/url.hpp"
#include "platform/runtime/time.hpp"
#include "platform/trace/log.hpp"

namespace qavo::mcp::transport {
namespace {

constexpr std::string_view kSessionHeader = "Mcp-Session-Id";

// Media types compare without case.
bool is_event_stream(const http::Headers& headers) {
  std::optional<std::string_view> type = headers.get("content-type");
  if (!type || !http::is_visible_ascii(*type)) return false;
  std::string lower(*type);
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("text/event-stream") != std::string::npos;
}

}  // namespace

struct StreamableHttpTransport::State {
  std::string url;
  std::string shown_url;  // without user information: for logs and errors
  std::shared_ptr<http::Client> client;
  std::shared_ptr<std::atomic<bool>> connected;

  mutable std::mutex mu;
  std::optional<std::string> session_id;  // under mu

  std::optional<std::string> session() const {
    std::lock_guard lock(mu);
    return session_id;
  }

  http::Request post(std::string body) const {
    http::Request request = http::Request::post(url, http::RequestBody::json(std::move(body)));
    request.headers.set("Accept", "application/json, text/event-stream");
    if (std::optional<std::string> id = session(); id && http::is_valid_header_value(*id))
      request.headers.set(std::string(kSessionHeader), *id);
    return request;
  }
};

namespace {

using StreamableState = StreamableHttpTransport::State;

// The response an answer's event stream carries: the first event whose data
// reads as a response with an id. Other events are skipped.
rt::Task<Expected<JsonRpcResponse>> read_streamed_response(http::StreamingResponse response) {
  std::optional<JsonRpcResponse> found;
  detail::EventHandler on_event = [&found](http::SseEvent event) -> rt::Task<bool> {
    if (Expected<JsonRpcResponse> r = read_response(event.data); r && r->id) {
      found = std::move(*r);
      co_return false;
    }
    co_return true;
  };
  Expected<detail::StreamEnd> end =
      co_await detail::read_events(std::move(response), on_event, nullptr, /*answer=*/true);
  if (found) co_return std::move(*found);
  if (!end) co_return std::unexpected(std::move(end.error()).context("SSE stream error"));
  co_return std::unexpected(Error("SSE stream ended without a JSON-RPC response"));
}

rt::Task<Expected<JsonRpcResponse>> parse_response(std::shared_ptr<StreamableState> st,
                                                   http::StreamingResponse response) {
  if (std::optional<std::string_view> id = response.headers().get(kSessionHeader);
      id && http::is_visible_ascii(*id)) {
    std::lock_guard lock(st->mu);
    st->session_id = std::string(*id);
  }
  if (is_event_stream(response.headers())) co_return co_await read_streamed_response(std::move(response));
  Expected<http::Response> whole = co_await response.read_all();
  if (!whole)
    co_return std::unexpected(std::move(whole.error()).context("Failed to parse JSON-RPC response"));
  Expected<JsonRpcResponse> parsed = read_response(whole->body);
  if (!parsed)
    co_return std::unexpected(std::move(parsed.error()).context("Failed to parse JSON-RPC response"));
  co_return std::move(*parsed);
}

rt::Task<void> streamable_listener(std::shared_ptr<StreamableState> st, rt::Sender<McpNotification> tx) {
  std::uint64_t delay_ms = detail::kFirstDelayMs;
  while (st->connected->load()) {
    http::Request get = http::Request::get(st->url);
    get.headers.set("Accept", "text/event-stream");
    Expected<http::StreamingResponse> head = co_await st->client->send_streaming(std::move(get));
    if (!head) {
      trace::debug("Streamable HTTP SSE GET failed", {{"error", head.error().to_string()}});
    } else if (!head->is_success()) {
      const std::string status = http::status_text(head->status());
      trace::debug(
          fmt::format("Streamable HTTP GET SSE not supported by server (status {}), skipping", status),
          {{"status", status}});
      co_return;
    } else {
      delay_ms = detail::kFirstDelayMs;
      bool receiver_gone = false;
      detail::EventHandler on_event = [&tx, &receiver_gone](http::SseEvent event) -> rt::Task<bool> {
        Expected<JsonRpcNotification> n = read_notification(event.data);
        if (!n) co_return true;
        if (!co_await tx.send(McpNotification::from_json_rpc(*n))) {
          receiver_gone = true;
          co_return false;
        }
        co_return true;
      };
      Expected<detail::StreamEnd> end =
          co_await detail::read_events(std::move(*head), on_event, st->connected);
      if (!st->connected->load() || receiver_gone) co_return;
      if (!end) trace::warn("Streamable HTTP SSE stream error", {{"error", end.error().to_string()}});
    }
    if (!st->connected->load()) co_return;
    co_await rt::sleep(std::chrono::milliseconds(delay_ms));
    delay_ms = std::min(delay_ms * 2, detail::kMaxDelayMs);
  }
}

}  // namespace

StreamableHttpTransport::StreamableHttpTransport(std::shared_ptr<StreamableState> state,
                                                 rt::Receiver<McpNotification> rx,
                                                 rt::JoinHandle<void> listener)
    : state_(std::move(state)), rx_(std::move(rx)), listener_(std::move(listener)) {}

StreamableHttpTransport::~StreamableHttpTransport() {
  state_->connected->store(false);
  std::lock_guard lock(listener_mu_);
  if (listener_) listener_->abort();
}

rt::Task<Expected<std::shared_ptr<StreamableHttpTransport>>> StreamableHttpTransport::connect_with_timeout(
    std::string url, std::map<std::string, std::string> headers, std::uint64_t timeout_secs) {
  auto st = std::make_shared<StreamableState>();
  st->url = detail::trim_trailing_slashes(std::move(url));
  st->shown_url = http::url_without_userinfo(st->url);
  detail::warn_if_credentials_exposed(st->url, headers);
  // Every answer is read to its response before anything is done with it,
  // so its head need not wake the request on its own.
  Expected<std::shared_ptr<http::Client>> client = detail::build_client(headers, timeout_secs, true);
  if (!client) co_return std::unexpected(std::move(client.error()));
  st->client = std::move(*client);
  st->connected = std::make_shared<std::atomic<bool>>(true);
  auto [tx, rx] = rt::channel<McpNotification>(detail::kNotificationCapacity);
  rt::JoinHandle<void> listener = rt::spawn(streamable_listener(st, std::move(tx)));
  co_return std::shared_ptr<StreamableHttpTransport>(
      new StreamableHttpTransport(std::move(st), std::move(rx), std::move(listener)));
}

rt::Task<Expected<JsonRpcResponse>> StreamableHttpTransport::request(JsonRpcRequest request) const {
  std::shared_ptr<StreamableState> st = state_;
  if (!st->connected->load()) co_return std::unexpected(Error(std::string(kTransportNotConnected)));
  Expected<http::StreamingResponse> head = co_await st->client->send_streaming(st->post(to_text(request)));
  if (!head) {
    co_return std::unexpected(
        std::move(head.error()).context(fmt::format("Streamable HTTP POST to {} failed", st->shown_url)));
  }
  if (!head->is_success()) {
    const std::uint16_t status = head->status();
    Expected<http::Response> whole = co_await head->read_all();
    std::string body = whole ? detail::body_text(whole->headers, whole->body) : std::string();
    co_return std::unexpected(
        Error(fmt::format("MCP server returned HTTP {}: {}", http::status_text(status), body)));
  }
  co_return co_await parse_response(st, std::move(*head));
}

rt::Task<Expected<void>> StreamableHttpTransport::notify(JsonRpcNotification notification) const {
  std::shared_ptr<StreamableState> st = state_;
  if (!st->connected->load()) co_return std::unexpected(Error(std::string(kTransportNotConnected)));
  Expected<http::Response> reply = co_await st->client->send(st->post(to_text(notification)));
  if (!reply) {
    co_return std::unexpected(
        std::move(reply.error())
            .context(fmt::format("Streamable HTTP notification to {} failed", st->shown_url)));
  }
  if (!reply->is_success()) {
    trace::warn("Streamable HTTP notification returned non-success status",
                {{"status", http::status_text(reply->status)}});
  }
  co_return Expected<void>();
}

rt::Receiver<McpNotification> StreamableHttpTransport::notifications() const {
  std::lock_guard lock(rx_mu_);
  if (!rx_) return closed_notifications();
  rt::Receiver<McpNotification> out = std::move(*rx_);
  rx_.reset();
  return out;
}

rt::Task<void> StreamableHttpTransport::close() const {
  std::shared_ptr<StreamableState> st = state_;
  st->connected->store(false);
  if (std::optional<std::string> id = st->session(); id && http::is_valid_header_value(*id)) {
    http::Request del{http::Method::Delete, st->url, {}, {}, {}};
    del.headers.set(std::string(kSessionHeader), *id);
    (void)co_await st->client->send(std::move(del));
  }
  std::optional<rt::JoinHandle<void>> listener;
  {
    std::lock_guard lock(listener_mu_);
    listener = std::move(listener_);
    listener_.reset();
  }
  if (listener) listener->abort();
}

bool StreamableHttpTransport::is_connected() const { return state_->connected->load(); }

}  // namespace qavo::mcp::transport

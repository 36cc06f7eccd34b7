#include "mcp/transport/streamable_http.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "mcp/peer_text.hpp"
#include "mcp/transport/http_common.hpp"
#include "platform/http/status.hpp"
#include "platform/http/url.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/runtime/race.hpp"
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
  // The listener's client, without a time limit: the stream is meant to
  // stay open.
  std::shared_ptr<http::Client> stream_client;
  std::shared_ptr<std::atomic<bool>> connected;
  std::chrono::milliseconds limit{60000};  // of one request
  rt::Sender<McpNotification> notes;
  detail::Handshake handshake;
  rt::Mutex<> renewing;                      // one renewal of the session at a time
  std::atomic<bool> renewal_running{false};  // a renewal holds `renewing` now
  // Fired once the listener's first GET has its answer (a stream, a refusal
  // or a failure) or the listener ends: the server's own messages sent
  // after that reach us.
  rt::CancellationToken listener_settled;
  std::atomic<std::uint64_t> own_ids{detail::kOwnIdBase};

  mutable std::mutex mu;
  std::optional<std::string> session_id;  // under mu

  explicit State(rt::Sender<McpNotification> tx) : notes(std::move(tx)) {}

  std::optional<std::string> session() const {
    std::lock_guard lock(mu);
    return session_id;
  }

  http::Request post(std::string body, const std::optional<std::string>& session) const {
    http::Request request = http::Request::post(url, http::RequestBody::json(std::move(body)));
    request.headers.set("Accept", "application/json, text/event-stream");
    if (session && http::is_valid_header_value(*session))
      request.headers.set(std::string(kSessionHeader), *session);
    return request;
  }
};

namespace {

using StreamableState = StreamableHttpTransport::State;

// The cause stays in the chain, where the model's text reads it.
Error post_failed(const StreamableState& st, Error cause) {
  return std::move(cause).context(fmt::format("Streamable HTTP POST to {} failed", st.shown_url));
}

// A request of the server met on one of its streams: answered by a POST of
// its own, in the same session.
rt::Task<void> answer(std::shared_ptr<StreamableState> st, const detail::Incoming& in) {
  const std::string text = jsonrpc::answer_request(*in.shape.id, in.shape.method);
  Expected<http::Response> sent = co_await st->client->send(st->post(text, st->session()));
  if (!sent || !sent->is_success())
    trace::debug("Streamable HTTP answer to a server request failed",
                 {{"method", clip_peer_text(in.shape.method)}});
}

// One message of the server outside a response of ours: its request is
// answered, its notification handed on (dropped when nobody drains them).
rt::Task<void> handle_server_message(std::shared_ptr<StreamableState> st, const detail::Incoming& in) {
  if (in.shape.kind == jsonrpc::Kind::Request) co_return co_await answer(std::move(st), in);
  if (in.shape.kind != jsonrpc::Kind::Notification) co_return;
  if (Expected<JsonRpcNotification> n = read_notification(in.message->text)) {
    if (!st->notes.try_send(McpNotification::from_json_rpc(*n)))
      trace::debug("Streamable HTTP notification dropped", {{"method", clip_peer_text(n->method)}});
  }
}

// How often an answer's stream cut before its response is resumed, and the
// first delay between the attempts after the first (doubling).
constexpr int kMaxResumptions = 3;
constexpr std::chrono::milliseconds kFirstResumeDelay{250};

// The answer's stream resumed after event `last_id` (a GET with
// Last-Event-ID, in the session): a stream, or why there is none.
rt::Task<Expected<http::StreamingResponse>> resume_stream(std::shared_ptr<StreamableState> st,
                                                          std::string last_id) {
  http::Request get = http::Request::get(st->url);
  get.headers.set("Accept", "text/event-stream");
  if (std::optional<std::string> sid = st->session(); sid && http::is_valid_header_value(*sid))
    get.headers.set(std::string(kSessionHeader), *sid);
  if (http::is_valid_header_value(last_id)) get.headers.set("Last-Event-ID", last_id);
  Expected<http::StreamingResponse> head = co_await st->client->send_streaming(std::move(get));
  if (!head) co_return std::unexpected(std::move(head.error()));
  if (!head->is_success() || !is_event_stream(head->headers()))
    co_return std::unexpected(
        Error(fmt::format("resuming the stream was refused (HTTP {})", http::status_text(head->status()))));
  co_return std::move(*head);
}

// The response to request `id` in an answer's event stream. The server's own
// requests and notifications on the way are served; a message with a method
// is never the response, whatever its id. A stream that ends or breaks
// before the response, once the server numbered its events, is resumed
// after the last of them (kMaxResumptions times at most), as a server that
// keeps its events expects when a proxy cuts a long call.
rt::Task<Expected<KeptResponse>> read_streamed_response(std::shared_ptr<StreamableState> st,
                                                        http::StreamingResponse response, std::uint64_t id) {
  std::optional<Expected<KeptResponse>> found;
  std::string last_id;
  detail::EventHandler on_event = [&found, &st, &last_id, id](http::SseEvent event) -> rt::Task<bool> {
    if (!event.id.empty()) last_id = event.id;
    auto in = detail::read_incoming(std::move(event.data));
    if (!in) co_return true;
    // Refused as the same answer in a body is (the context comes below).
    if (detail::refused_response_id(*in) == id) {
      found = std::unexpected(Error(std::string(detail::kNotAResponse)));
      co_return false;
    }
    if (in->shape.kind != jsonrpc::Kind::Response) {
      co_await handle_server_message(st, *in);
      co_return true;
    }
    Expected<KeptResponse> r = read_kept_response(in->message);
    if (r && r->response.id != id) co_return true;
    found = std::move(r);
    co_return false;
  };
  Expected<detail::StreamEnd> end =
      co_await detail::read_events(std::move(response), on_event, nullptr, /*answer=*/true);
  auto delay = kFirstResumeDelay;
  for (int attempt = 0; !found && !last_id.empty() && attempt < kMaxResumptions; ++attempt) {
    // A message over the bound is refused, not fetched again.
    if (!end && detail::stream_error(end.error()).message() == detail::too_long_error().message()) break;
    if (attempt > 0) {
      co_await rt::sleep(delay);
      delay *= 2;
    }
    trace::debug("Streamable HTTP answer stream ended early; resuming it", {{"url", st->shown_url}});
    Expected<http::StreamingResponse> resumed = co_await resume_stream(st, last_id);
    if (!resumed) {
      end = std::unexpected(std::move(resumed.error()));
      continue;
    }
    end = co_await detail::read_events(std::move(*resumed), on_event, nullptr, /*answer=*/true);
  }
  if (found) {
    if (!*found)
      co_return std::unexpected(std::move(found->error()).context("Failed to parse JSON-RPC response"));
    co_return std::move(**found);
  }
  if (!end) co_return std::unexpected(detail::stream_error(std::move(end.error())));
  co_return std::unexpected(Error("SSE stream ended without a JSON-RPC response"));
}

rt::Task<Expected<KeptResponse>> parse_response(std::shared_ptr<StreamableState> st,
                                                http::StreamingResponse response, std::uint64_t id) {
  if (std::optional<std::string_view> sid = response.headers().get(kSessionHeader);
      sid && http::is_visible_ascii(*sid)) {
    std::lock_guard lock(st->mu);
    st->session_id = std::string(*sid);
  }
  if (is_event_stream(response.headers()))
    co_return co_await read_streamed_response(st, std::move(response), id);
  Expected<std::string> body = co_await detail::read_body(std::move(response));
  if (!body) co_return std::unexpected(std::move(body.error()).context("Failed to parse JSON-RPC response"));
  auto in = detail::read_incoming(std::move(*body));
  if (!in || in->shape.kind != jsonrpc::Kind::Response) co_return std::unexpected(detail::not_a_response());
  Expected<KeptResponse> parsed = read_kept_response(in->message);
  if (!parsed)
    co_return std::unexpected(std::move(parsed.error()).context("Failed to parse JSON-RPC response"));
  co_return std::move(*parsed);
}

Error status_error(std::uint16_t status, std::string body) {
  return Error(fmt::format("MCP server returned HTTP {}: {}", http::status_text(status), body));
}

// One POST of a request and the reading of its answer, in the session given.
// `expired` is set when the server no longer knows that session (404).
rt::Task<Expected<KeptResponse>> exchange(std::shared_ptr<StreamableState> st, std::string text,
                                          std::uint64_t id, std::optional<std::string> session,
                                          bool& expired) {
  Expected<http::StreamingResponse> head =
      co_await st->client->send_streaming(st->post(std::move(text), session));
  if (!head) co_return std::unexpected(post_failed(*st, std::move(head.error())));
  if (!head->is_success()) {
    const std::uint16_t status = head->status();
    expired = status == 404 && session.has_value();
    Expected<http::Response> whole = co_await head->read_all(64 * 1024);
    std::string body = whole ? detail::body_text(whole->headers, whole->body) : std::string();
    co_return std::unexpected(status_error(status, std::move(body)));
  }
  co_return co_await parse_response(st, std::move(*head), id);
}

// The server ended the session `stale` (it restarted, or let it expire): a
// new one is opened with the client's own handshake. Concurrent callers
// wait for the one renewal.
rt::Task<Expected<void>> renew(std::shared_ptr<StreamableState> st, std::string stale) {
  auto guard = co_await st->renewing.lock();
  if (st->session() != stale) co_return Expected<void>{};  // renewed meanwhile
  struct Running {
    std::atomic<bool>& flag;
    explicit Running(std::atomic<bool>& f) : flag(f) { flag.store(true); }
    ~Running() { flag.store(false); }
  } running(st->renewal_running);
  const std::uint64_t id = st->own_ids.fetch_add(1);
  auto handshake = st->handshake.replay(id);
  if (!handshake) co_return std::unexpected(Error("no handshake to repeat"));
  // The stale id stays until the new one is known: a call that starts
  // meanwhile goes out with it, meets the 404 and waits here for this
  // renewal, where one without any id would be refused outright.
  trace::info("MCP session ended by the server; opening a new one", {{"url", st->shown_url}});
  bool expired = false;
  Expected<KeptResponse> init = co_await exchange(st, std::move(handshake->first), id, std::nullopt, expired);
  if (!init) co_return std::unexpected(std::move(init.error()));
  {
    // A server that gave the new session no id takes none.
    std::lock_guard lock(st->mu);
    if (st->session_id == stale) st->session_id.reset();
  }
  if (init->response.error)
    co_return std::unexpected(Error("initialize failed: " + init->response.error->message));
  Expected<http::Response> done =
      co_await st->client->send(st->post(std::move(handshake->second), st->session()));
  if (!done) co_return std::unexpected(post_failed(*st, std::move(done.error())));
  co_return Expected<void>{};
}

rt::Task<Expected<KeptResponse>> request_once_more(std::shared_ptr<StreamableState> st,
                                                   JsonRpcRequest request) {
  const std::string text = to_text(request);
  // A call that starts while the session is opened anew waits for the new
  // one rather than going out in the old (the 404 below is the backstop).
  if (st->renewal_running.load() && request.method != "initialize") {
    auto waited = co_await st->renewing.lock();  // let go at once
  }
  std::optional<std::string> session = st->session();
  bool expired = false;
  Expected<KeptResponse> got = co_await exchange(st, text, request.id, session, expired);
  // A session the server ended is renewed and the request sent once more,
  // unless it was the handshake itself.
  if (got || !expired || request.method == "initialize" || !st->handshake.done()) co_return got;
  Expected<void> renewed = co_await renew(st, *session);
  if (!renewed)
    co_return std::unexpected(std::move(renewed.error()).context("Failed to renew the MCP session"));
  co_return co_await exchange(st, text, request.id, st->session(), expired);
}

// The server's stream of its own messages, opened once the handshake is
// done (so it carries the session). A server without one answers 405.
rt::Task<void> streamable_listener(std::shared_ptr<StreamableState> st) {
  std::uint64_t delay_ms = detail::kFirstDelayMs;
  while (st->connected->load()) {
    http::Request get = http::Request::get(st->url);
    get.headers.set("Accept", "text/event-stream");
    if (std::optional<std::string> id = st->session(); id && http::is_valid_header_value(*id))
      get.headers.set(std::string(kSessionHeader), *id);
    Expected<http::StreamingResponse> head = co_await st->stream_client->send_streaming(std::move(get));
    st->listener_settled.cancel();
    if (!head) {
      trace::debug("Streamable HTTP SSE GET failed", {{"error", head.error().to_string()}});
    } else if (head->status() == 405) {
      trace::debug(
          "Streamable HTTP GET SSE not supported by server (status 405 Method Not Allowed), skipping",
          {{"status", http::status_text(405)}});
      co_return;
    } else if (!head->is_success()) {
      trace::debug("Streamable HTTP SSE GET refused", {{"status", http::status_text(head->status())}});
    } else {
      delay_ms = detail::kFirstDelayMs;
      detail::EventHandler on_event = [&st](http::SseEvent event) -> rt::Task<bool> {
        if (auto in = detail::read_incoming(std::move(event.data))) co_await handle_server_message(st, *in);
        co_return true;
      };
      Expected<detail::StreamEnd> end =
          co_await detail::read_events(std::move(*head), on_event, st->connected);
      if (!st->connected->load()) co_return;
      if (!end) trace::warn("Streamable HTTP SSE stream error", {{"error", end.error().to_string()}});
    }
    if (!st->connected->load()) co_return;
    co_await rt::sleep(std::chrono::milliseconds(delay_ms));
    delay_ms = std::min(delay_ms * 2, detail::kMaxDelayMs);
  }
}

}  // namespace

StreamableHttpTransport::StreamableHttpTransport(std::shared_ptr<StreamableState> state,
                                                 rt::Receiver<McpNotification> rx)
    : state_(std::move(state)), rx_(std::move(rx)) {}

StreamableHttpTransport::~StreamableHttpTransport() {
  state_->connected->store(false);
  std::lock_guard lock(listener_mu_);
  if (listener_) listener_->abort();
}

rt::Task<Expected<std::shared_ptr<StreamableHttpTransport>>> StreamableHttpTransport::connect_with_timeout(
    std::string url, std::map<std::string, std::string> headers, std::uint64_t timeout_secs) {
  co_return co_await connect(std::move(url), std::move(headers), detail::time_limit(timeout_secs));
}

rt::Task<Expected<std::shared_ptr<StreamableHttpTransport>>> StreamableHttpTransport::connect(
    std::string url, std::map<std::string, std::string> headers, std::chrono::milliseconds limit) {
  auto [tx, rx] = rt::channel<McpNotification>(detail::kNotificationCapacity);
  auto st = std::make_shared<StreamableState>(std::move(tx));
  st->url = detail::trim_trailing_slashes(std::move(url));
  st->shown_url = http::url_without_userinfo(st->url);
  st->limit = limit;
  detail::warn_if_credentials_exposed(st->url, headers);
  // Every answer is read to its response before anything is done with it,
  // so its head need not wake the request on its own. The exchange's own
  // limit is a backstop a little past the longest the transport counts
  // itself (a handshake's may pass the request's, up to the default).
  const std::chrono::milliseconds backstop =
      std::max<std::chrono::milliseconds>(limit, std::chrono::seconds(60)) + std::chrono::seconds(5);
  Expected<std::shared_ptr<http::Client>> client = detail::build_client(headers, backstop, true);
  if (!client) co_return std::unexpected(std::move(client.error()));
  st->client = std::move(*client);
  Expected<std::shared_ptr<http::Client>> stream_client = detail::build_client(headers, std::nullopt);
  if (!stream_client) co_return std::unexpected(std::move(stream_client.error()));
  st->stream_client = std::move(*stream_client);
  st->connected = std::make_shared<std::atomic<bool>>(true);
  co_return std::shared_ptr<StreamableHttpTransport>(
      new StreamableHttpTransport(std::move(st), std::move(rx)));
}

rt::Task<Expected<JsonRpcResponse>> StreamableHttpTransport::request(JsonRpcRequest request) const {
  auto kept = co_await request_kept(std::move(request));
  if (!kept) co_return std::unexpected(std::move(kept).error());
  co_return to_response(std::move(*kept));
}

rt::Task<Expected<KeptResponse>> StreamableHttpTransport::request_kept(JsonRpcRequest request) const {
  return request_within(std::move(request), state_->limit);
}

rt::Task<Expected<KeptResponse>> StreamableHttpTransport::request_within(
    JsonRpcRequest request, std::chrono::milliseconds limit) const {
  std::shared_ptr<StreamableState> st = state_;
  if (!st->connected->load()) co_return std::unexpected(Error(std::string(kTransportNotConnected)));
  st->handshake.note(request);
  auto got = co_await rt::timeout(limit, request_once_more(st, std::move(request)));
  if (!got) co_return std::unexpected(Error(timed_out_text(limit)));
  co_return std::move(*got);
}

rt::Task<Expected<void>> StreamableHttpTransport::notify(JsonRpcNotification notification) const {
  std::shared_ptr<StreamableState> st = state_;
  if (!st->connected->load()) co_return std::unexpected(Error(std::string(kTransportNotConnected)));
  st->handshake.note(notification);
  const bool handshake_done = notification.method == "notifications/initialized";
  Expected<http::Response> reply = co_await st->client->send(st->post(to_text(notification), st->session()));
  if (!reply) {
    co_return std::unexpected(
        std::move(reply.error())
            .context(fmt::format("Streamable HTTP notification to {} failed", st->shown_url)));
  }
  if (!reply->is_success()) {
    trace::warn("Streamable HTTP notification returned non-success status",
                {{"status", http::status_text(reply->status)}});
  }
  // The listener opens once the session exists. A server drops a message of
  // its own sent while no listener is open (a ping it sends mid-call would
  // then wait forever), so the handshake ends once the listener's stream is
  // open or shown not to be, within a bound.
  if (handshake_done) {
    bool started = false;
    {
      std::lock_guard lock(listener_mu_);
      if (!listener_ && st->connected->load()) {
        listener_.emplace(rt::spawn(streamable_listener(st)));
        started = true;
      }
    }
    if (started) {
      const auto wait = std::min<std::chrono::milliseconds>(detail::kStreamOpenWait, st->limit);
      (void)co_await rt::timeout(wait, st->listener_settled.cancelled());
    }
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

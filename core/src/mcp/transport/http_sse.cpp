#include "mcp/transport/http_sse.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "jsonrpc/pending_table.hpp"
#include "mcp/peer_text.hpp"
#include "mcp/transport/http_common.hpp"
#include "platform/http/status.hpp"
#include "platform/http/url.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/time.hpp"
#include "platform/trace/log.hpp"

namespace qavo::mcp {
namespace {

// A server of the older form may hold the stream open and stay silent: the
// connect's wait for its endpoint (detail::kStreamOpenWait) costs that server
// its first connect.

// "scheme://authority" of a URL, scheme and host compared without case.
std::string origin_of(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  const std::size_t end = std::min(url.find_first_of("/?#", scheme + 3), url.size());
  return std::string(url.substr(0, end));
}

std::string lower_ascii_copy(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

namespace detail {

std::optional<std::string> resolve_endpoint(std::string_view sse_url, std::string_view data) {
  while (!data.empty() && (data.front() == ' ' || data.front() == '\t')) data.remove_prefix(1);
  while (!data.empty() && (data.back() == ' ' || data.back() == '\t')) data.remove_suffix(1);
  if (data.empty()) return std::nullopt;
  if (std::ranges::any_of(data, [](unsigned char c) { return c <= 0x20 || c == 0x7F; })) return std::nullopt;
  const std::string origin = origin_of(sse_url);
  if (origin.empty()) return std::nullopt;
  if (data.find("://") != std::string_view::npos) {
    // Only the server's own origin: the stream must not send our
    // credentials elsewhere.
    const std::string other = origin_of(data);
    if (lower_ascii_copy(http::url_without_userinfo(other)) !=
        lower_ascii_copy(http::url_without_userinfo(origin)))
      return std::nullopt;
    return origin + std::string(data.substr(other.size()));
  }
  if (data.starts_with("//")) return std::nullopt;
  if (data.starts_with('/')) return origin + std::string(data);
  // A relative path: beside the stream's own path.
  std::string_view path =
      sse_url.substr(0, std::min(sse_url.find_first_of("?#", origin.size()), sse_url.size()));
  const auto slash = path.rfind('/');
  std::string dir = slash == std::string_view::npos || slash < origin.size()
                        ? origin + "/"
                        : std::string(path.substr(0, slash + 1));
  return dir + std::string(data);
}

}  // namespace detail

namespace transport {

namespace {

using detail::Reply;
using Table = detail::ReplyTable;

}  // namespace

// The session of the standard form lives as long as its event stream: a new
// stream is a new session, which the transport opens with the client's own
// handshake before any other request goes to it.
struct HttpSseTransport::State {
  std::string base_url;
  std::string sse_url;
  std::string shown_base;  // without user information: for logs and errors
  std::shared_ptr<http::Client> client;
  // The event stream's own client, without the time limit: in the standard
  // form the server's session lives as long as the stream, so the stream
  // must not be cut every time-limit seconds.
  std::shared_ptr<http::Client> stream_client;
  std::shared_ptr<std::atomic<bool>> connected;
  std::chrono::milliseconds limit{60000};  // of one request
  std::shared_ptr<Table> pending = std::make_shared<Table>();
  detail::Handshake handshake;
  std::atomic<std::uint64_t> own_ids{detail::kOwnIdBase};

  std::mutex mu;                                   // guards the members below
  std::optional<std::string> endpoint;             // announced by the stream
  std::optional<rt::OneshotSender<bool>> settled;  // told once the first stream settled
  // The session at `endpoint` may take requests: the client's first one, or
  // a later one the transport has initialised.
  bool ready = false;
  bool older_form = false;                   // the first stream announced no endpoint
  std::optional<std::string> renew_failure;  // why the current stream's session could not be opened
  std::vector<rt::OneshotSender<bool>> waiting_ready;
  std::optional<rt::JoinHandle<void>> renewal;

  void settle() {
    std::lock_guard lock(mu);
    if (settled) {
      (void)settled->send(endpoint.has_value());
      settled.reset();
    }
  }
  std::optional<std::string> current_endpoint() {
    std::lock_guard lock(mu);
    return endpoint;
  }
  // Ends a renewal still running (outside the lock: the task may take it).
  void stop_renewal() {
    std::optional<rt::JoinHandle<void>> running;
    {
      std::lock_guard lock(mu);
      running = std::move(renewal);
      renewal.reset();
    }
    if (running) running->abort();
  }
  // The session is ready (or failed to open): the waiting requests go on.
  void open_gate(std::optional<std::string> failure) {
    std::vector<rt::OneshotSender<bool>> woken;
    {
      std::lock_guard lock(mu);
      ready = !failure;
      renew_failure = std::move(failure);
      woken.swap(waiting_ready);
    }
    for (auto& w : woken) (void)w.send(true);
  }
};

namespace {

using SseState = HttpSseTransport::State;

Error http_error(const http::Response& reply) {
  return Error(fmt::format("MCP server returned HTTP {}: {}", http::status_text(reply.status),
                           detail::body_text(reply.headers, reply.body)));
}

rt::Task<Expected<void>> post_to(std::shared_ptr<SseState> st, std::string url, std::string body) {
  Expected<http::Response> reply =
      co_await st->client->send(http::Request::post(url, http::RequestBody::json(body)));
  if (!reply)
    co_return std::unexpected(
        std::move(reply.error())
            .context(fmt::format("HTTP request to {} failed", http::url_without_userinfo(url))));
  if (!reply->is_success()) co_return std::unexpected(http_error(*reply));
  co_return Expected<void>{};
}

// A new stream's session, opened with the client's handshake before any
// other request goes to it.
rt::Task<void> renew_session(std::shared_ptr<SseState> st, std::string endpoint) {
  if (!st->handshake.done()) co_return st->open_gate(std::nullopt);  // the client will run it
  const std::uint64_t id = st->own_ids.fetch_add(1);
  auto handshake = st->handshake.replay(id);
  if (!handshake) co_return st->open_gate(std::nullopt);
  trace::info("MCP SSE stream reopened; initialising its new session", {{"url", st->shown_base}});
  Table::Entry entry = st->pending->insert(id);
  Expected<void> sent = co_await post_to(st, endpoint, std::move(handshake->first));
  std::optional<std::string> failure;
  if (!sent) {
    failure = sent.error().to_string();
  } else {
    auto got = co_await rt::timeout(st->limit, entry.slot().recv());
    if (!got)
      failure = timed_out_text(st->limit);
    else if (!*got)
      failure = "the event stream ended";
    else if (!(*got)->response)
      failure = (*got)->failure;
    else if ((*got)->response->response.error)
      failure = "initialize failed: " + (*got)->response->response.error->message;
  }
  if (!failure) {
    Expected<void> done = co_await post_to(st, endpoint, std::move(handshake->second));
    if (!done) failure = done.error().to_string();
  }
  if (failure) trace::warn("Failed to initialise the new MCP SSE session", {{"error", *failure}});
  st->open_gate(std::move(failure));
}

// The server's request met on the stream: answered at the endpoint.
rt::Task<void> answer(std::shared_ptr<SseState> st, const detail::Incoming& in) {
  std::optional<std::string> endpoint = st->current_endpoint();
  const std::string url = endpoint ? *endpoint : detail::with_path_suffix(st->base_url, "/message");
  if (!co_await post_to(st, url, jsonrpc::answer_request(*in.shape.id, in.shape.method)))
    trace::debug("MCP SSE answer to a server request failed", {{"method", clip_peer_text(in.shape.method)}});
}

// One event of the stream: an endpoint announcement, a response to a waiting
// request, a request of the server, or a notification. Yields false when
// the notification channel's receiver is gone.
rt::Task<bool> handle_event(std::shared_ptr<SseState> st, http::SseEvent event,
                            const rt::Sender<McpNotification>& tx) {
  if (event.event == "endpoint") {
    std::optional<std::string> url = detail::resolve_endpoint(st->sse_url, event.data);
    if (!url) {
      trace::warn("Ignoring MCP SSE endpoint outside the server's origin",
                  {{"url", http::url_without_userinfo(st->sse_url)}});
      co_return true;
    }
    std::optional<rt::JoinHandle<void>> previous;
    {
      // A new stream's session takes requests once it is initialised.
      std::lock_guard lock(st->mu);
      st->endpoint = *url;
      st->ready = false;
      st->renew_failure.reset();
      previous = std::move(st->renewal);
      st->renewal.reset();
    }
    if (previous) previous->abort();
    // Spawned outside the lock: the task may run at once and take it.
    rt::JoinHandle<void> renewal = rt::spawn(renew_session(st, *url));
    {
      std::lock_guard lock(st->mu);
      st->renewal.emplace(std::move(renewal));
    }
    st->settle();
    co_return true;
  }
  st->settle();  // a first event that is no announcement: the older form
  auto in = detail::read_incoming(std::move(event.data));
  if (!in) {
    trace::debug("Failed to parse SSE data as a JSON-RPC message");
    co_return true;
  }
  if (in->shape.kind == jsonrpc::Kind::Invalid) {
    if (!detail::fail_refused_request(*in, *st->pending))
      trace::debug("Failed to parse SSE data as a JSON-RPC message");
    co_return true;
  }
  if (in->shape.kind == jsonrpc::Kind::Response) {
    Expected<KeptResponse> r = read_kept_response(in->message);
    if (r && r->response.id) {
      const std::uint64_t id = *r->response.id;
      (void)st->pending->deliver(id, Reply{std::move(*r), {}});
    }
    co_return true;
  }
  if (in->shape.kind == jsonrpc::Kind::Request) {
    co_await answer(st, *in);
    co_return true;
  }
  Expected<JsonRpcNotification> notification = read_notification(in->message->text);
  if (!notification) co_return true;
  // Responses share this stream: a full channel that nobody drains must not
  // stop them, so a notification without room is dropped.
  auto sent = tx.try_send(McpNotification::from_json_rpc(*notification));
  if (!sent) {
    if (sent.error().reason == rt::TrySendError<McpNotification>::Reason::Closed) {
      trace::debug("SSE notification channel closed");
      co_return false;
    }
    trace::debug("SSE notification dropped: channel full");
  }
  co_return true;
}

// The stream is gone, and with it its session: the requests waiting on it
// fail now, and later ones wait for the next stream's session.
void end_session(SseState& st, const std::string& why) {
  std::optional<rt::JoinHandle<void>> renewal;
  {
    std::lock_guard lock(st.mu);
    st.endpoint.reset();
    st.ready = false;
    st.renew_failure.reset();
    renewal = std::move(st.renewal);
    st.renewal.reset();
  }
  if (renewal) renewal->abort();
  st.pending->fail_all([&] { return Reply{std::nullopt, why}; });
}

rt::Task<void> sse_listener(std::shared_ptr<SseState> st, rt::Sender<McpNotification> tx) {
  std::uint64_t delay_ms = detail::kFirstDelayMs;
  const std::string shown_sse = http::url_without_userinfo(st->sse_url);
  while (st->connected->load()) {
    trace::debug("Connecting to MCP SSE endpoint", {{"url", shown_sse}});
    http::Request get = http::Request::get(st->sse_url);
    get.headers.set("Accept", "text/event-stream");
    Expected<http::StreamingResponse> head = co_await st->stream_client->send_streaming(std::move(get));
    if (!head) {
      trace::warn("SSE connection failed", {{"error", head.error().to_string()}});
    } else if (!head->is_success()) {
      trace::warn("SSE connection failed with status", {{"status", http::status_text(head->status())}});
    } else {
      trace::info("Connected to MCP SSE endpoint", {{"url", shown_sse}});
      delay_ms = detail::kFirstDelayMs;
      bool receiver_gone = false;
      detail::EventHandler on_event = [&st, &tx, &receiver_gone](http::SseEvent event) -> rt::Task<bool> {
        const bool go_on = co_await handle_event(st, std::move(event), tx);
        receiver_gone = !go_on;
        co_return go_on;
      };
      Expected<detail::StreamEnd> end =
          co_await detail::read_events(std::move(*head), on_event, st->connected);
      if (!st->connected->load() || receiver_gone) co_return;
      std::string why = "MCP SSE stream ended";
      if (!end) {
        trace::warn("SSE stream error", {{"error", end.error().to_string()}});
        why = detail::stream_error(std::move(end.error())).to_string();
      }
      trace::debug("SSE stream ended, will reconnect");
      end_session(*st, why);
    }
    st->settle();
    if (!st->connected->load()) co_return;
    trace::debug("SSE reconnecting after delay", {{"delay_ms", delay_ms}});
    co_await rt::sleep(std::chrono::milliseconds(delay_ms));
    delay_ms = std::min(delay_ms * 2, detail::kMaxDelayMs);
  }
}

// Waits, within the request's time left, until the current stream's session
// takes requests; gives the endpoint, or nullopt for the older form, or
// the reason it cannot.
rt::Task<Expected<std::optional<std::string>>> ready_endpoint(std::shared_ptr<SseState> st,
                                                              rt::Clock::time_point deadline,
                                                              std::chrono::milliseconds limit) {
  for (;;) {
    std::optional<rt::OneshotReceiver<bool>> woken;
    {
      std::lock_guard lock(st->mu);
      if (st->older_form) co_return std::optional<std::string>();
      if (st->endpoint && st->ready) co_return st->endpoint;
      if (st->renew_failure)
        co_return std::unexpected(
            Error("Failed to initialise the new MCP SSE session: " + *st->renew_failure));
      auto [tx, rx] = rt::oneshot<bool>();
      st->waiting_ready.push_back(std::move(tx));
      woken.emplace(std::move(rx));
    }
    const auto left = std::max(rt::Clock::duration::zero(), deadline - rt::Clock::now());
    if (!co_await rt::timeout(left, woken->recv())) co_return std::unexpected(Error(timed_out_text(limit)));
    if (!st->connected->load()) co_return std::unexpected(Error(std::string(kTransportNotConnected)));
  }
}

}  // namespace

HttpSseTransport::HttpSseTransport(std::shared_ptr<SseState> state, rt::Receiver<McpNotification> rx,
                                   rt::JoinHandle<void> listener)
    : state_(std::move(state)), rx_(std::move(rx)), listener_(std::move(listener)) {}

HttpSseTransport::~HttpSseTransport() {
  state_->connected->store(false);
  state_->stop_renewal();
  std::lock_guard lock(listener_mu_);
  if (listener_) listener_->abort();
}

rt::Task<Expected<std::shared_ptr<HttpSseTransport>>> HttpSseTransport::connect_with_timeout(
    std::string url, std::map<std::string, std::string> headers, std::uint64_t timeout_secs) {
  co_return co_await connect(std::move(url), std::move(headers), detail::time_limit(timeout_secs));
}

rt::Task<Expected<std::shared_ptr<HttpSseTransport>>> HttpSseTransport::connect(
    std::string url, std::map<std::string, std::string> headers, std::chrono::milliseconds limit) {
  auto st = std::make_shared<SseState>();
  st->base_url = detail::trim_trailing_slashes(std::move(url));
  st->sse_url = detail::with_path_suffix(st->base_url, "/sse");
  st->shown_base = http::url_without_userinfo(st->base_url);
  st->limit = limit;
  detail::warn_if_credentials_exposed(st->base_url, headers);
  Expected<std::shared_ptr<http::Client>> client = detail::build_client(headers, limit);
  if (!client) co_return std::unexpected(std::move(client.error()));
  st->client = std::move(*client);
  Expected<std::shared_ptr<http::Client>> stream_client = detail::build_client(headers, std::nullopt);
  if (!stream_client) co_return std::unexpected(std::move(stream_client.error()));
  st->stream_client = std::move(*stream_client);

  Expected<http::Response> probe =
      co_await st->client->send(http::Request::get(detail::with_path_suffix(st->base_url, "/health")));
  if (!probe) {
    trace::debug("MCP server health check failed (non-fatal, will attempt SSE connection)",
                 {{"url", st->shown_base}});
  }

  auto [tx, rx] = rt::channel<McpNotification>(detail::kNotificationCapacity);
  auto [settled_tx, settled_rx] = rt::oneshot<bool>();
  st->settled.emplace(std::move(settled_tx));
  st->connected = std::make_shared<std::atomic<bool>>(true);
  rt::JoinHandle<void> listener = rt::spawn(sse_listener(st, std::move(tx)));
  auto transport =
      std::shared_ptr<HttpSseTransport>(new HttpSseTransport(st, std::move(rx), std::move(listener)));
  // The first requests must go where the server expects them: wait (bounded)
  // until the first stream has announced its endpoint or shown it will not.
  const auto wait = std::min<std::chrono::milliseconds>(detail::kStreamOpenWait, limit);
  (void)co_await rt::timeout(wait, settled_rx.recv());
  {
    // Settled without an endpoint, or not at all: the older form.
    std::lock_guard lock(st->mu);
    st->settled.reset();
    st->older_form = !st->endpoint;
  }
  co_return transport;
}

rt::Task<Expected<JsonRpcResponse>> HttpSseTransport::request(JsonRpcRequest request) const {
  auto kept = co_await request_kept(std::move(request));
  if (!kept) co_return std::unexpected(std::move(kept).error());
  co_return to_response(std::move(*kept));
}

rt::Task<Expected<KeptResponse>> HttpSseTransport::request_kept(JsonRpcRequest request) const {
  return request_within(std::move(request), state_->limit);
}

rt::Task<Expected<KeptResponse>> HttpSseTransport::request_within(JsonRpcRequest request,
                                                                  std::chrono::milliseconds limit) const {
  std::shared_ptr<SseState> st = state_;
  if (!st->connected->load()) co_return std::unexpected(Error(std::string(kTransportNotConnected)));
  st->handshake.note(request);
  const auto deadline = rt::Clock::now() + limit;
  Expected<std::optional<std::string>> endpoint = co_await ready_endpoint(st, deadline, limit);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  const std::string body = to_text(request);
  const std::string url = *endpoint ? **endpoint : detail::with_path_suffix(st->base_url, "/message");
  const std::string shown = http::url_without_userinfo(url);
  if (!*endpoint) {
    http::Request post = http::Request::post(url, http::RequestBody::json(body));
    post.max_body_bytes = detail::kMaxEventBytes;
    Expected<http::Response> reply = co_await st->client->send(std::move(post));
    if (!reply)
      co_return std::unexpected(
          std::move(reply.error()).context(fmt::format("HTTP request to {} failed", shown)));
    if (!reply->is_success()) co_return std::unexpected(http_error(*reply));
    if (reply->too_large) co_return std::unexpected(detail::too_long_error());
    auto in = detail::read_incoming(std::move(reply->body));
    if (!in || in->shape.kind != jsonrpc::Kind::Response) co_return std::unexpected(detail::not_a_response());
    Expected<KeptResponse> response = read_kept_response(in->message);
    if (!response)
      co_return std::unexpected(std::move(response.error()).context("Failed to parse JSON-RPC response"));
    co_return std::move(*response);
  }

  // The standard form: the answer comes on the stream, matched by id.
  const std::uint64_t id = request.id;
  Table::Entry entry = st->pending->insert(id);
  http::Request post = http::Request::post(url, http::RequestBody::json(body));
  post.max_body_bytes = detail::kMaxEventBytes;
  Expected<http::Response> reply = co_await st->client->send(std::move(post));
  if (!reply)
    co_return std::unexpected(
        std::move(reply.error()).context(fmt::format("HTTP request to {} failed", shown)));
  if (!reply->is_success()) co_return std::unexpected(http_error(*reply));
  // A server may also answer in the POST's own body.
  if (auto in = detail::read_incoming(std::move(reply->body));
      in && in->shape.kind == jsonrpc::Kind::Response) {
    if (Expected<KeptResponse> r = read_kept_response(in->message); r && r->response.id == id)
      co_return std::move(*r);
  }
  const auto left = std::max(rt::Clock::duration::zero(), deadline - rt::Clock::now());
  auto answer = co_await rt::timeout(left, entry.slot().recv());
  if (!answer) co_return std::unexpected(Error(timed_out_text(limit)));
  if (!*answer) co_return std::unexpected(Error("Response channel closed"));
  if (!(*answer)->response) co_return std::unexpected(Error(std::move((*answer)->failure)));
  co_return std::move(*(*answer)->response);
}

rt::Task<Expected<void>> HttpSseTransport::notify(JsonRpcNotification notification) const {
  std::shared_ptr<SseState> st = state_;
  if (!st->connected->load()) co_return std::unexpected(Error(std::string(kTransportNotConnected)));
  st->handshake.note(notification);
  std::optional<std::string> endpoint = st->current_endpoint();
  const std::string url = endpoint ? *endpoint : detail::with_path_suffix(st->base_url, "/message");
  Expected<http::Response> reply =
      co_await st->client->send(http::Request::post(url, http::RequestBody::json(to_text(notification))));
  if (!reply) {
    co_return std::unexpected(
        std::move(reply.error())
            .context(fmt::format("HTTP notification to {} failed", http::url_without_userinfo(url))));
  }
  if (!reply->is_success())
    trace::warn("MCP notification returned non-success status",
                {{"status", http::status_text(reply->status)}});
  co_return Expected<void>();
}

rt::Receiver<McpNotification> HttpSseTransport::notifications() const {
  std::lock_guard lock(rx_mu_);
  if (!rx_) return closed_notifications();
  rt::Receiver<McpNotification> out = std::move(*rx_);
  rx_.reset();
  return out;
}

rt::Task<void> HttpSseTransport::close() const {
  state_->connected->store(false);
  std::optional<rt::JoinHandle<void>> listener;
  {
    std::lock_guard lock(listener_mu_);
    listener = std::move(listener_);
    listener_.reset();
  }
  if (listener) listener->abort();
  state_->stop_renewal();
  // Nothing answers the waiting requests any more.
  state_->pending->close();
  state_->open_gate(std::string(kTransportNotConnected));
  co_return;
}

bool HttpSseTransport::is_connected() const { return state_->connected->load(); }

}  // namespace transport
}  // namespace qavo::mcp

#include "vtq/websocket_transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>

#include "platform/runtime/runtime.hpp"
#include "vtq/pending_replies.hpp"

namespace qavo::vtq {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// Every operation on the stream runs on its strand: Beast allows one read and
// one write at a time, but not from different strands.
struct WebSocketTransport::State {
  explicit State(rt::Executor ex) : strand(ex), ws(ex) {}
  rt::Executor strand;
  websocket::stream<beast::tcp_stream> ws;
  std::shared_ptr<PendingReplies> pending = std::make_shared<PendingReplies>();
  LinkLimits limits;
};

namespace {

void append_percent_encoded(std::string& out, std::string_view value) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (const unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

struct Endpoint {
  std::string host;
  std::string port;
  std::string target;  // path and query
};

// "ws://host[:port][/path][?query]"; the texts of failures never hold the
// address itself, whose query may carry the credential.
std::optional<Endpoint> parse_ws_url(std::string_view url, std::string& why) {
  constexpr std::string_view kScheme = "ws://";
  if (!url.starts_with(kScheme)) {
    why = url.starts_with("wss://") ? "TLS (wss) is not available in this build"
                                    : "the address is not a ws:// URL";
    return std::nullopt;
  }
  std::string_view rest = url.substr(kScheme.size());
  rest = rest.substr(0, rest.find('#'));
  const auto path_at = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_at);
  Endpoint ep;
  ep.target = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
  if (ep.target.starts_with('?')) ep.target.insert(0, "/");
  std::string_view port = "80";
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      why = "the address has an unterminated host";
      return std::nullopt;
    }
    ep.host = std::string(authority.substr(1, close - 1));
    if (authority.size() > close + 1 && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else {
    const auto colon = authority.find(':');
    ep.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  unsigned number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (ep.host.empty() || ec != std::errc{} || end != port.data() + port.size() || number == 0 ||
      number > 65535) {
    why = "the address has no valid host and port";
    return std::nullopt;
  }
  ep.port = std::string(port);
  return ep;
}

rt::Task<beast::error_code> upgrade(std::shared_ptr<WebSocketTransport::State> st, Endpoint ep) {
  beast::error_code ec;
  auto& tcp = beast::get_lowest_layer(st->ws);
  asio::ip::tcp::resolver resolver(st->strand);
  auto results =
      co_await resolver.async_resolve(ep.host, ep.port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec;
  tcp.expires_after(st->limits.handshake);
  co_await tcp.async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec;
  tcp.expires_never();
  // Small messages, each waited for: with Nagle's algorithm a frame's tail
  // waits for the peer's delayed acknowledgement (40 ms a request).
  beast::error_code ignored;
  tcp.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = st->limits.handshake;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  st->ws.set_option(timeouts);
  const std::string host = ep.host.find(':') == std::string::npos ? ep.host : "[" + ep.host + "]";
  co_await st->ws.async_handshake(host + ":" + ep.port, ep.target,
                                  asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// Resolves, connects and upgrades; gives the failure's text, which never
// holds the address.
rt::Task<std::optional<std::string>> open_connection(std::shared_ptr<WebSocketTransport::State> st,
                                                     std::string address) {
  std::string why;
  auto endpoint = parse_ws_url(address, why);
  if (!endpoint) co_return why;
  const beast::error_code ec = co_await upgrade(std::move(st), std::move(*endpoint));
  if (ec) co_return ec.message();
  co_return std::nullopt;
}

// Ends on a close frame, a receive error or the end of the stream; the
// waiters left in the table then run into their limits.
rt::Task<void> read_messages(std::shared_ptr<WebSocketTransport::State> st) {
  beast::flat_buffer buffer;
  for (;;) {
    beast::error_code ec;
    co_await st->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (st->ws.got_text()) st->pending->deliver(beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());
  }
}

// The writer loop's sink: runs on the strand, after the reader has started.
rt::Task<VtqResult<void>> write_one(std::shared_ptr<WebSocketTransport::State> st, Outgoing message) {
  beast::error_code ec;
  if (message.kind == Outgoing::Kind::close) {
    const websocket::close_reason no_reason;  // a close frame without code or reason
    co_await st->ws.async_close(no_reason, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(VtqError::transport("Failed to close: " + ec.message()));
    co_return VtqResult<void>{};
  }
  st->ws.text(true);
  co_await st->ws.async_write(asio::buffer(message.bytes), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(VtqError::transport("Failed to send: " + ec.message()));
  co_return VtqResult<void>{};
}

}  // namespace

std::string websocket_url(const std::string& url, const std::optional<AuthConfig>& auth) {
  if (!auth) return url;
  std::string_view name;
  std::string_view value;
  if (const auto* key = std::get_if<AuthMethod::ApiKey>(&auth->method.kind)) {
    name = "api_key";
    value = key->key;
  } else if (const auto* bearer = std::get_if<AuthMethod::BearerToken>(&auth->method.kind)) {
    name = "token";
    value = bearer->token;
  } else {
    return url;
  }
  const auto fragment = url.find('#');
  std::string out = url.substr(0, fragment);
  out.push_back(out.find('?') == std::string::npos ? '?' : '&');
  out.append(name);
  out.push_back('=');
  append_percent_encoded(out, value);
  if (fragment != std::string::npos) out.append(url, fragment);
  return out;
}

rt::Task<VtqResult<std::shared_ptr<WebSocketTransport>>> WebSocketTransport::connect(
    std::string url, std::optional<AuthConfig> auth, LinkLimits limits) {
  auto st = std::make_shared<State>(rt::new_strand());
  st->limits = limits;
  const auto failed =
      co_await asio::co_spawn(st->strand, open_connection(st, websocket_url(url, auth)), asio::use_awaitable);
  if (failed) co_return std::unexpected(VtqError::transport("WebSocket connection failed: " + *failed));
  asio::co_spawn(st->strand, read_messages(st), asio::detached);
  auto [outbox, writer] = Outbox::make([st](const Outgoing& message) { return write_one(st, message); });
  // Ends when the link drops its outbox.
  asio::co_spawn(st->strand, std::move(writer), asio::detached);
  co_return std::shared_ptr<WebSocketTransport>(new WebSocketTransport(std::move(st), std::move(outbox)));
}

WebSocketTransport::~WebSocketTransport() {
  // The reader holds the state too; closing the socket on its strand ends it.
  asio::post(state_->strand, [st = state_] {
    beast::error_code ignored;
    beast::get_lowest_layer(st->ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(st->ws).socket().close(ignored);
  });
}

rt::Task<VtqResult<VtqResponse>> WebSocketTransport::send_request(VtqRequest request) const {
  co_return co_await state_->pending->exchange(
      request.id, outbox_.send(Outgoing::Kind::message, to_text(request)), state_->limits.reply);
}

rt::Task<VtqResult<void>> WebSocketTransport::send_notification(VtqNotification notification) const {
  co_return co_await outbox_.send(Outgoing::Kind::message, to_text(notification));
}

rt::Task<VtqResult<void>> WebSocketTransport::close() const {
  co_return co_await outbox_.send(Outgoing::Kind::close);
}

std::size_t WebSocketTransport::pending() const { return state_->pending->size(); }

}  // namespace qavo::vtq

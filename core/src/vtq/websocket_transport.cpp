#include "vtq/websocket_transport.hpp"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <variant>

#include "platform/http/tls_state.hpp"
#include "platform/runtime/runtime.hpp"
#include "vtq/pending_replies.hpp"

// Asio's TLS layer is compiled here, its one user, so that only this
// library links OpenSSL's TLS part (the rest of Asio: platform/runtime).
#include <boost/asio/ssl/impl/src.hpp>

namespace qavo::vtq {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Every operation on the stream runs on its strand: Beast allows one read and
// one write at a time, but not from different strands.
struct WebSocketTransport::State {
  State(rt::Executor ex, std::optional<asio::ssl::context> context)
      : strand(ex), tls(std::move(context)), ws(make_stream(strand, tls)) {}
  rt::Executor strand;
  // Declared before the stream, which refers to it.
  std::optional<asio::ssl::context> tls;
  std::variant<PlainStream, TlsStream> ws;
  std::shared_ptr<PendingReplies> pending = std::make_shared<PendingReplies>();
  LinkLimits limits;

 private:
  static std::variant<PlainStream, TlsStream> make_stream(const rt::Executor& ex,
                                                          std::optional<asio::ssl::context>& tls) {
    if (tls) return std::variant<PlainStream, TlsStream>(std::in_place_type<TlsStream>, ex, *tls);
    return std::variant<PlainStream, TlsStream>(std::in_place_type<PlainStream>, ex);
  }
};

namespace {

struct Endpoint {
  bool tls = false;
  std::string host;  // without the brackets of an IPv6 address
  std::string port;
  std::string target;  // path and query
};

std::unexpected<VtqError> connection_failed(const std::string& why) {
  return std::unexpected(VtqError::transport("WebSocket connection failed: " + why));
}

beast::tcp_stream& tcp_of(WebSocketTransport::State& st) {
  return std::visit([](auto& ws) -> beast::tcp_stream& { return beast::get_lowest_layer(ws); }, st.ws);
}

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

// "ws[s]://host[:port][/path][?query]"; the texts of failures never hold the
// address itself, whose query may carry the credential.
std::optional<Endpoint> parse_ws_url(std::string_view url, std::string& why) {
  Endpoint ep;
  std::string_view port = "80";
  if (url.starts_with("wss://")) {
    ep.tls = true;
    port = "443";
    url.remove_prefix(6);
  } else if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else {
    why = "the address is not a ws:// or wss:// URL";
    return std::nullopt;
  }
  std::string_view rest = url.substr(0, url.find('#'));
  const auto path_at = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_at);
  ep.target = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
  if (ep.target.starts_with('?')) ep.target.insert(0, "/");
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

// A client context on the system's trust store (OpenSSL's default paths, so
// SSL_CERT_FILE and SSL_CERT_DIR apply), TLS 1.2 or newer, the peer verified.
std::optional<asio::ssl::context> client_context(std::string& why) {
  http::keep_tls_state_past_exit();
  asio::ssl::context context(asio::ssl::context::tls_client);
  beast::error_code ec;
  context.set_default_verify_paths(ec);
  if (!ec) context.set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec || SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION) != 1) {
    why = "TLS is not available: " + (ec ? ec.message() : std::string("no TLS 1.2"));
    return std::nullopt;
  }
  return context;
}

// The TLS handshake, bounded like the connection: the certificate must name
// the host (SNI carries host names only, never address literals).
rt::Task<std::optional<std::string>> secure(TlsStream& ws, const Endpoint& ep,
                                            std::chrono::milliseconds limit) {
  auto& tls = ws.next_layer();
  SSL* ssl = tls.native_handle();
  beast::error_code ec;
  asio::ip::make_address(ep.host, ec);
  const bool named = static_cast<bool>(ec);
  const bool expected =
      named ? SSL_set_tlsext_host_name(ssl, ep.host.c_str()) == 1 && SSL_set1_host(ssl, ep.host.c_str()) == 1
            : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ep.host.c_str()) == 1;
  if (!expected) co_return "the host cannot be checked against a certificate";
  beast::get_lowest_layer(ws).expires_after(limit);
  ec = {};
  co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  beast::get_lowest_layer(ws).expires_never();
  if (!ec) co_return std::nullopt;
  if (const long verdict = SSL_get_verify_result(ssl); verdict != X509_V_OK)
    co_return std::string("the server's certificate was not accepted: ") +
        X509_verify_cert_error_string(verdict);
  co_return "TLS handshake failed: " + ec.message();
}

// Connects (and, for wss, secures) within the handshake limit, then upgrades;
// gives the failure's text, which never holds the address.
template <class Stream>
rt::Task<std::optional<std::string>> upgrade(Stream& ws, const Endpoint& ep,
                                             std::chrono::milliseconds limit) {
  beast::error_code ec;
  auto& tcp = beast::get_lowest_layer(ws);
  asio::ip::tcp::resolver resolver(ws.get_executor());
  auto results =
      co_await resolver.async_resolve(ep.host, ep.port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec.message();
  tcp.expires_after(limit);
  co_await tcp.async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec.message();
  tcp.expires_never();
  // Asio opens its sockets without close-on-exec: a program a tool starts
  // must not hold the connection to the supervisor.
  (void)::fcntl(tcp.socket().native_handle(), F_SETFD, FD_CLOEXEC);
  // Small messages, each waited for: with Nagle's algorithm a frame's tail
  // waits for the peer's delayed acknowledgement (40 ms a request).
  beast::error_code ignored;
  tcp.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    if (auto failed = co_await secure(ws, ep, limit)) co_return failed;
  }
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = limit;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  const std::string host = ep.host.find(':') == std::string::npos ? ep.host : "[" + ep.host + "]";
  co_await ws.async_handshake(host + ":" + ep.port, ep.target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec.message();
  co_return std::nullopt;
}

// Ends on a close frame, a receive error or the end of the stream.
// The supervisor's own requests are answered through the outbox, never
// taken for responses. A message is read piece by piece: one past `limit`
// keeps only its head, which fails the request it answers, and the link
// stays up.
template <class Stream>
rt::Task<void> read_into(Stream& ws, PendingReplies& pending, const Outbox& outbox, std::size_t limit) {
  constexpr std::size_t kPiece = 64 * 1024;
  constexpr std::size_t kHeadBytes = 4096;  // enough to find the id in
  // The library's own bound would end the connection: this loop keeps it.
  ws.read_message_max(0);
  beast::flat_buffer buffer;
  std::string message;
  bool overlong = false;
  for (;;) {
    beast::error_code ec;
    co_await ws.async_read_some(buffer, kPiece, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (!overlong) {
      message += beast::buffers_to_string(buffer.data());
      if (message.size() > limit) {
        overlong = true;
        message.resize(kHeadBytes);
      }
    }
    buffer.consume(buffer.size());
    if (!ws.is_message_done()) continue;
    std::optional<std::string> answer;
    if (overlong)
      (void)pending.refuse_overlong(message, limit);
    else if (ws.got_text())
      answer = pending.deliver(message);
    message.clear();
    overlong = false;
    // Queued, not awaited: the writer loop runs on this strand too.
    if (answer) (void)outbox.post(jsonrpc::Frame{std::move(*answer)});
  }
}

template <class Stream>
rt::Task<VtqResult<void>> write_to(Stream& ws, const jsonrpc::Frame& message) {
  beast::error_code ec;
  if (message.end) {
    const websocket::close_reason no_reason;  // a close frame without code or reason
    co_await ws.async_close(no_reason, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(VtqError::transport("Failed to close: " + ec.message()));
    co_return VtqResult<void>{};
  }
  ws.text(true);
  co_await ws.async_write(asio::buffer(message.bytes), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(VtqError::transport("Failed to send: " + ec.message()));
  co_return VtqResult<void>{};
}

// The coroutines below hold the state, so the stream they visit outlives
// every operation on it.

rt::Task<std::optional<std::string>> open_connection(std::shared_ptr<WebSocketTransport::State> st,
                                                     Endpoint ep) {
  co_return co_await std::visit([&](auto& ws) { return upgrade(ws, ep, st->limits.handshake); }, st->ws);
}

// No response can come once the reader has ended: the table says so to every
// waiting and later request, which then fail at once.
rt::Task<void> read_messages(std::shared_ptr<WebSocketTransport::State> st, Outbox outbox) {
  co_await std::visit([&](auto& ws) { return read_into(ws, *st->pending, outbox, st->limits.message); },
                      st->ws);
  st->pending->close();
}

// On the strand.
void close_socket(WebSocketTransport::State& st) {
  beast::error_code ignored;
  tcp_of(st).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  tcp_of(st).socket().close(ignored);
}

// The writer loop's sink: runs on the strand, after the reader has started.
// A peer that stops reading would hold this write, and every send queued
// behind it, for good: past the send limit the connection is closed, which
// ends the write and the reader, and the link is lost.
rt::Task<VtqResult<void>> write_one(std::shared_ptr<WebSocketTransport::State> st, jsonrpc::Frame message) {
  asio::steady_timer limit(st->strand, st->limits.send);
  limit.async_wait([st](beast::error_code ec) {
    if (!ec) close_socket(*st);
  });
  auto written = co_await std::visit([&](auto& ws) { return write_to(ws, message); }, st->ws);
  if (!written && limit.expiry() <= asio::steady_timer::clock_type::now())
    co_return std::unexpected(VtqError::timeout(static_cast<std::uint64_t>(st->limits.send.count())));
  limit.cancel();
  co_return written;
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
  std::string why;
  auto endpoint = parse_ws_url(websocket_url(url, auth), why);
  if (!endpoint) co_return connection_failed(why);
  std::optional<asio::ssl::context> context;
  if (endpoint->tls) {
    // Loading the trust store reads and parses files: on the blocking pool.
    auto load = [] {
      std::string failure;
      auto made = client_context(failure);
      return std::pair{std::move(made), std::move(failure)};
    };
    auto loaded = co_await rt::spawn_blocking(std::move(load));
    if (!loaded.first) co_return connection_failed(loaded.second);
    context = std::move(loaded.first);
  }
  auto st = std::make_shared<State>(rt::new_strand(), std::move(context));
  st->limits = limits;
  if (auto refused =
          co_await asio::co_spawn(st->strand, open_connection(st, std::move(*endpoint)), asio::use_awaitable))
    co_return connection_failed(*refused);
  Outbox::Sink sink;
  sink.write = [st](jsonrpc::Frame message) { return write_one(st, std::move(message)); };
  // The senders wait without a deadline: the sink's own limit ends a write
  // the peer never takes, and with it the link.
  auto [outbox, writer] = make_outbox(std::move(sink), st->limits.send);
  asio::co_spawn(st->strand, read_messages(st, outbox), asio::detached);
  // Ends when the link drops its outbox.
  asio::co_spawn(st->strand, std::move(writer), asio::detached);
  co_return std::shared_ptr<WebSocketTransport>(new WebSocketTransport(std::move(st), std::move(outbox)));
}

WebSocketTransport::~WebSocketTransport() {
  // The reader holds the state too; closing the socket on its strand ends it.
  asio::post(state_->strand, [st = state_] { close_socket(*st); });
}

rt::Task<VtqResult<VtqResponse>> WebSocketTransport::send_request(VtqRequest request) const {
  jsonrpc::Frame frame{to_text(request)};
  co_return co_await state_->pending->exchange(request.id, outbox_.send(std::move(frame)),
                                               state_->limits.reply);
}

rt::Task<VtqResult<void>> WebSocketTransport::send_notification(VtqNotification notification) const {
  jsonrpc::Frame frame{to_text(notification)};
  co_return co_await outbox_.send(std::move(frame));
}

rt::Task<VtqResult<void>> WebSocketTransport::close() const {
  jsonrpc::Frame close_frame{{}, true};
  co_return co_await outbox_.send(std::move(close_frame));
}

bool WebSocketTransport::lost() const { return state_->pending->closed(); }

std::size_t WebSocketTransport::pending() const { return state_->pending->size(); }

}  // namespace qavo::vtq

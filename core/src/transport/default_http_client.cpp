/*
 * Sends POST requests through the platform HTTP client and hands back the reply either whole or as
 * a stream of chunks. Both ways use send_streaming, so the status and retry headers are at hand
 * before any of the body is read. A streamed success reply moves into a byte source that the
 * caller reads from, while other replies are read to their end here. Clients are built in one
 * function, which the default transport calls without a time limit or extra headers.
 */
#include "transport/default_http_client.hpp"

#include <cstdlib>
#include <utility>

#include "platform/json/node.hpp"
#include "platform/json/write.hpp"
#include "platform/text/utf8.hpp"
#include "platform/trace/log.hpp"

namespace qavo::transport {
namespace {

// The body goes to the transfer as it is, shared: the transfer holds it until
// libcurl is done with it, past this call's end when the reply is streamed.
http::Request make_request(std::string url, HeaderPairs headers, BodyText body) {
  http::Request request = http::Request::post(std::move(url), http::RequestBody::json(std::move(body)));
  for (auto& [name, value] : headers) request.headers.add(std::move(name), std::move(value));
  return request;
}

// The body laid out as pretty text (the clients write every object's keys
// in byte order, so the order is the one sent).
std::string debug_body(const std::string& body) {
  // A body that does not parse is logged unchanged, so a malformed request still shows up in the
  // trace.
  auto parsed = json::parse(body);
  return parsed ? json::pretty(*parsed) : body;
}

// Reply bodies are read as UTF-8 with ill-formed sequences replaced; every
// provider answers in UTF-8.
std::string body_text(const std::string& bytes) { return text::to_utf8_lossy(bytes); }

// The reply's value of header `name` as received, when it is all visible ASCII.
std::optional<std::string> retry_header(const http::StreamingResponse& head, std::string_view name) {
  // An absent header and one with other bytes both give nullopt. The value stays text: "120" comes
  // back as "120", and turning it into a delay is up to the caller.
  auto value = head.headers().get(name);
  if (!value || !http::is_visible_ascii(*value)) return std::nullopt;
  return std::string(*value);
}

// Adapts a platform reply to ByteSource. It owns the reply, so the reply lives as long as the
// stream that holds this source.
class PlatformByteSource final : public ByteSource {
 public:
  explicit PlatformByteSource(http::StreamingResponse response) : response_(std::move(response)) {}

  rt::Task<std::optional<Expected<std::string>>> next() override {
    // Once the end or an error has been reported, further calls answer nullopt without touching
    // the reply again.
    if (done_) co_return std::nullopt;
    std::optional<Expected<std::string>> chunk = co_await response_.next_chunk();
    if (!chunk) {
      done_ = true;
      co_return std::nullopt;
    }
    // A failed read ends the stream too: the caller gets this one error item, then nullopt.
    if (!*chunk) {
      done_ = true;
      co_return Expected<std::string>(std::unexpected(Error("Stream error: " + chunk->error().to_string())));
    }
    co_return chunk;
  }

 private:
  http::StreamingResponse response_;
  bool done_ = false;
};

}  // namespace

Expected<std::shared_ptr<http::Client>> build_http_client(
    std::optional<std::chrono::milliseconds> timeout,
    std::optional<std::map<std::string, std::string>> default_headers) {
  http::ClientOptions options;
  options.proxy = http::ProxyMode::NoProxy;
  options.total_timeout = timeout;
  // Headers are added in the map's order, sorted by name, and each name occurs once.
  if (default_headers) {
    for (auto& [name, value] : *default_headers) options.default_headers.add(name, value);
  }
  Expected<http::Client> client = http::Client::build(std::move(options));
  if (!client) return std::unexpected(std::move(client.error()).context("Failed to build HTTP client"));
  return std::make_shared<http::Client>(std::move(*client));
}

rt::Task<Expected<HttpResponse>> DefaultHttpClient::post(std::string url, HeaderPairs headers,
                                                         BodyText body) {
  // Parsing and reprinting the body costs time, so it is done only when debug output is on. It has
  // to come before make_request, which takes the body over.
  if (trace::enabled(trace::Level::Debug))
    trace::debug("HTTP POST to {}: {}", url, debug_body(body ? *body : std::string()));
  // The url is copied, not moved, because the error message below still needs it.
  http::Request request = make_request(url, std::move(headers), std::move(body));
  Expected<http::StreamingResponse> head = co_await client_->send_streaming(std::move(request));
  if (!head) co_return std::unexpected(std::move(head.error()).context("Failed to send request to " + url));
  const std::uint16_t status = head->status();
  std::optional<std::string> retry_after = retry_header(*head, "retry-after");
  std::optional<std::string> retry_after_ms = retry_header(*head, "retry-after-ms");
  Expected<http::Response> whole = co_await head->read_all();
  // A reply that breaks off in the body fails the whole call, even though its status was already
  // received.
  if (!whole) co_return std::unexpected(std::move(whole.error()));
  co_return HttpResponse{status, body_text(whole->body), std::move(retry_after), std::move(retry_after_ms)};
}

rt::Task<Expected<StreamingHttpResponse>> DefaultHttpClient::post_streaming(std::string url,
                                                                            HeaderPairs headers,
                                                                            BodyText body) {
  http::Request request = make_request(url, std::move(headers), std::move(body));
  Expected<http::StreamingResponse> head = co_await client_->send_streaming(std::move(request));
  if (!head) {
    co_return std::unexpected(std::move(head.error()).context("Failed to send streaming request to " + url));
  }
  // Status and retry headers are copied out first, since the success branch moves the reply away
  // and head must not be used after that.
  StreamingHttpResponse out;
  out.status = head->status();
  out.retry_after = retry_header(*head, "retry-after");
  out.retry_after_ms = retry_header(*head, "retry-after-ms");
  if (head->is_success()) {
    out.byte_stream = ByteStream(std::make_unique<PlatformByteSource>(std::move(*head)));
  } else {
    Expected<http::Response> whole = co_await head->read_all();
    // A failed read of the error body is not reported: the caller still gets the status, with
    // error_body left empty.
    if (whole) out.error_body = body_text(whole->body);
  }
  co_return out;
}

std::shared_ptr<HttpClient> default_http_client() {
  Expected<std::shared_ptr<http::Client>> client = build_http_client(std::nullopt, std::nullopt);
  if (!client) {
    // The function has no way to return a failure, so it logs the cause and ends the process;
    // callers never get a null pointer.
    trace::error("failed to build default HTTP client", {{"error", client.error().to_string()}});
    std::abort();
  }
  return std::make_shared<DefaultHttpClient>(std::move(*client));
}

}  // namespace qavo::transport

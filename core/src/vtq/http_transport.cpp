/*
 * Carries supervisor messages over HTTP, one POST each. make checks the credential and fixes it,
 * with the timeout and proxy choice, in the client's options, so the send methods only add a body
 * and a size limit. A request is judged by size, then status, then parsing, while a notification
 * fails only if the exchange itself does.
 */
#include "vtq/http_transport.hpp"

#include "platform/http/client.hpp"
#include "platform/http/status.hpp"
#include "platform/text/utf8.hpp"
#include "platform/trace/log.hpp"

namespace qavo::vtq {

struct HttpTransport::State {
  std::string url;
  http::Client client;
  std::size_t max_message = 0;
};

HttpTransport::HttpTransport(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares it.
HttpTransport::~HttpTransport() = default;

VtqResult<std::shared_ptr<HttpTransport>> HttpTransport::make(std::string url, std::optional<AuthConfig> auth,
                                                              LinkLimits limits) {
  http::ClientOptions options;
  options.default_headers.add("Content-Type", "application/json");
  bool credential = false;
  if (auth) {
    if (const auto* key = std::get_if<AuthMethod::ApiKey>(&auth->method.kind)) {
      // Checked before the header is added, so a bad key fails as an authentication error here and
      // not later in a send.
      if (!http::is_valid_header_value(key->key))
        return std::unexpected(VtqError::authentication("Invalid API key"));
      options.default_headers.add("X-API-Key", key->key);
      credential = true;
    } else if (const auto* bearer = std::get_if<AuthMethod::BearerToken>(&auth->method.kind)) {
      std::string value = "Bearer " + bearer->token;
      if (!http::is_valid_header_value(value)) {
        return std::unexpected(VtqError::authentication("Invalid bearer token"));
      }
      options.default_headers.add("Authorization", std::move(value));
      credential = true;
    }
  }
  if (credential && url.starts_with("http://")) {
    if (std::string host = url_host(url); !is_loopback_host(host))
      trace::warn("VTQ credential sent over plain http to a host that is not loopback", {{"host", host}});
  }
  options.total_timeout = limits.http_exchange;
  options.proxy = http::ProxyMode::FromEnvironment;
  // A redirect therefore comes back as the reply itself, and send_request reports it as an HTTP
  // error like any other status that is not a success.
  options.follow_redirects = false;
  auto client = http::Client::build(std::move(options));
  if (!client) {
    return std::unexpected(
        VtqError::transport("Failed to create HTTP client: " + client.error().to_string()));
  }
  // The constructor is private, so make_shared could not call it.
  return std::shared_ptr<HttpTransport>(
      new HttpTransport(std::make_unique<State>(State{std::move(url), std::move(*client), limits.message})));
}

rt::Task<VtqResult<VtqResponse>> HttpTransport::send_request(VtqRequest request) const {
  auto post = http::Request::post(state_->url, http::RequestBody::json(to_text(request)));
  post.max_body_bytes = state_->max_message;
  auto reply = co_await state_->client.send(std::move(post));
  if (!reply)
    co_return std::unexpected(VtqError::transport("HTTP request failed: " + reply.error().to_string()));
  // Tested before the status, so an oversized error page is reported as too long and its body is
  // not copied into the error text.
  if (reply->too_large || reply->body.size() > state_->max_message)
    co_return std::unexpected(VtqError::message_too_long(state_->max_message));
  if (!reply->is_success()) {
    // The body goes into the error text, and it may hold any bytes, so it is converted lossily to
    // UTF-8.
    co_return std::unexpected(VtqError::transport("HTTP error: " + http::status_text(reply->status) + " - " +
                                                  text::to_utf8_lossy(reply->body)));
  }
  auto response = read_response(reply->body);
  if (!response) {
    co_return std::unexpected(
        VtqError::protocol("Failed to parse response: " + response.error().to_string()));
  }
  co_return std::move(*response);
}

rt::Task<VtqResult<void>> HttpTransport::send_notification(VtqNotification notification) const {
  auto post = http::Request::post(state_->url, http::RequestBody::json(to_text(notification)));
  post.max_body_bytes = state_->max_message;  // the answer is not read, nor kept whole
  auto reply = co_await state_->client.send(std::move(post));
  if (!reply)
    co_return std::unexpected(VtqError::transport("HTTP notification failed: " + reply.error().to_string()));
  co_return VtqResult<void>{};
}

// Each message is its own exchange, so there is no session to end.
rt::Task<VtqResult<void>> HttpTransport::close() const { co_return VtqResult<void>{}; }

}  // namespace qavo::vtq

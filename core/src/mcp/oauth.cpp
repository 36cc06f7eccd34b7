/*
 * Builds the Authorization header for a tool server. authorization_entry takes the configured
 * token or has exchange_client_credentials post the form and read the answer, and with_header
 * merges the resulting entry into a header map. Failures come back as error values; text taken
 * from the transport or the endpoint passes through masked first, because it can quote
 * credentials.
 */
#include "mcp/oauth.hpp"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "mcp/transport/http_common.hpp"
#include "platform/base/debug_form.hpp"
#include "platform/http/client.hpp"
#include "platform/http/headers.hpp"
#include "platform/http/status.hpp"
#include "platform/http/streaming_response.hpp"
#include "platform/http/url.hpp"
#include "platform/json/read.hpp"
#include "platform/json/record_reader.hpp"
#include "platform/json/secrets.hpp"
#include "platform/trace/log.hpp"

namespace qavo::mcp {
namespace {

// Every occurrence of a secret in `text` masked: a token endpoint may quote
// what it was sent, or the token it issued, in its answer.
std::string masked(std::string text, const std::vector<std::string>& secrets) {
  // An empty secret is skipped because find would match it at every position and the text would
  // grow without end. The search resumes behind the inserted mask, so a secret that happens to
  // occur inside the mask is not replaced again.
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), kRedacted);
      at += kRedacted.size();
    }
  }
  return text;
}

// A reader's message may quote a value of the answer (the token among
// them); the secret values the answer holds are masked in it.
Error parse_error(const std::string& body, const json::Error& e, const std::vector<std::string>& secrets) {
  // The body is parsed a second time, without exceptions, just to gather the secret values it
  // holds. A body that is not JSON gives none, and only the caller's secrets are masked.
  std::vector<std::string> all = secrets;
  auto doc = json::Value::parse(body, nullptr, false);
  if (!doc.is_discarded()) json::collect_secret_values(doc, all);
  return Error(masked(json::redact(e.to_string(), all), all)).context("Failed to parse OAuth token response");
}

}  // namespace

json::Status read_json(json::In in, TokenResponse& r) {
  return json::RecordReader(in, "struct TokenResponse")
      .required("access_token", r.access_token)
      .required("token_type", r.token_type)
      .optional("expires_in", r.expires_in)
      .optional("refresh_token", r.refresh_token)
      .read();
}

rt::Task<Expected<TokenResponse>> exchange_client_credentials(OAuthConfig config,
                                                              std::uint64_t time_limit_secs) {
  // The error texts below use this form, so that a user name or password written into the URL does
  // not show up in them.
  const std::string shown_url = http::url_without_userinfo(config.token_url);
  const std::string secret = config.client_secret.value_or("");
  if (!secret.empty() && http::is_plain_http_to_remote(config.token_url)) {
    trace::warn("OAuth client secret sent over plain http to a host that is not loopback",
                {{"host", http::url_host(config.token_url)}});
  }
  http::ClientOptions options;
  options.proxy = http::ProxyMode::NoProxy;
  options.total_timeout = detail::time_limit(time_limit_secs);
  Expected<http::Client> client = http::Client::build(std::move(options));
  if (!client) {
    co_return std::unexpected(
        std::move(client.error()).context("Failed to build HTTP client for OAuth token exchange"));
  }
  // Scopes are joined by single spaces: "read" and "write" become "read write". Without scopes the
  // string stays empty and the field is still sent.
  std::string scope;
  for (const std::string& s : config.scopes) {
    if (!scope.empty()) scope += ' ';
    scope += s;
  }
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"grant_type", "client_credentials"},
      {"client_id", config.client_id},
      {"client_secret", secret},
      {"scope", scope},
  };
  // Only the client secret is known at this point; parse_error adds the values found in the
  // answer.
  const std::vector<std::string> secrets = {secret};
  Expected<http::StreamingResponse> head =
      co_await client->send_streaming(http::Request::post(config.token_url, http::RequestBody::form(fields)));
  // A token answer is small: a longer one is refused, not held.
  Expected<http::Response> reply = std::unexpected(Error("no answer"));
  // The head is received before the body, so that the body can be read with a limit. Both branches
  // replace the placeholder error above.
  if (head)
    reply = co_await head->read_all(kMaxTokenResponseBytes);
  else
    reply = std::unexpected(std::move(head).error());
  // Tested before the status, so an oversized error page is refused for its size too and never
  // quoted.
  if (reply && reply->too_large) {
    co_return std::unexpected(Error(fmt::format("OAuth token response from {} is larger than {} bytes",
                                                shown_url, kMaxTokenResponseBytes)));
  }
  // A request that got no head and a body that broke off both end up here.
  if (!reply) {
    co_return std::unexpected(Error(masked(reply.error().to_string(), secrets))
                                  .context(fmt::format("OAuth token request to {} failed", shown_url)));
  }
  if (!reply->is_success()) {
    const std::string body = masked(detail::body_text(reply->headers, reply->body), secrets);
    co_return std::unexpected(Error(fmt::format("OAuth token exchange failed at {} (HTTP {}): {}", shown_url,
                                                http::status_text(reply->status), body)));
  }
  auto token = json::from_text<TokenResponse>(reply->body);
  if (!token) co_return std::unexpected(parse_error(reply->body, token.error(), secrets));
  co_return std::move(*token);
}

rt::Task<Expected<std::optional<HeaderEntry>>> authorization_entry(McpServerConfig config) {
  // An empty entry is a success, not a failure: with_header then returns the headers unchanged.
  if (!config.oauth) co_return std::optional<HeaderEntry>();
  std::string token;
  // A configured token wins, and the token endpoint is not contacted.
  if (config.oauth->access_token) {
    token = *config.oauth->access_token;
  } else {
    Expected<TokenResponse> answer =
        co_await exchange_client_credentials(*config.oauth, config.tool_timeout_secs);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // Only the token goes on from here; expires_in and refresh_token are dropped with the answer.
    token = std::move(answer->access_token);
  }
  co_return std::optional<HeaderEntry>(HeaderEntry{"Authorization", "Bearer " + token});
}

std::map<std::string, std::string> with_header(std::map<std::string, std::string> headers,
                                               const std::optional<HeaderEntry>& entry) {
  if (!entry) return headers;
  // The map tells keys apart by case, so "authorization" would survive beside "Authorization".
  // Erasing first also matters for an exact match, since emplace does not overwrite an existing
  // key.
  std::erase_if(headers, [&](const auto& h) { return http::header_name_equal(h.first, entry->first); });
  headers.emplace(entry->first, entry->second);
  return headers;
}

}  // namespace qavo::mcp

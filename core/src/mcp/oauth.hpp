#pragma once
// OAuth client credentials for tool servers reached over HTTP: the token
// given in the settings, or one fetched from the token endpoint with the
// client-credentials grant, sent as "Authorization: Bearer <token>". The
// manager fetches a token on every connect and connects again to renew it
// (see McpManager). Neither the client secret nor the token ever appears in
// an error text or a log record.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "mcp/config.hpp"
#include "platform/base/error.hpp"
#include "platform/json/in.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::mcp {

// The longest token endpoint answer read.
inline constexpr std::size_t kMaxTokenResponseBytes = 1024 * 1024;

// The token endpoint's answer: `access_token`, and `expires_in`, which says
// when the token is renewed.
struct TokenResponse {
  std::string access_token;
  std::string token_type;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> refresh_token;
};

json::Status read_json(json::In in, TokenResponse& r);

// A header name and value.
using HeaderEntry = std::pair<std::string, std::string>;

// Posts the client-credentials form (grant_type, client_id, client_secret,
// scope: all four always, in that order) to `token_url`. The exchange is
// bounded by `time_limit_secs`, so an endpoint that never answers cannot
// hold the connect.
rt::Task<Expected<TokenResponse>> exchange_client_credentials(OAuthConfig config,
                                                              std::uint64_t time_limit_secs);

// The connect step of one server: no entry without an `oauth` block;
// otherwise "Authorization": "Bearer <token>", the token from the settings
// or from the exchange (bounded by the server's request time limit).
rt::Task<Expected<std::optional<HeaderEntry>>> authorization_entry(McpServerConfig config);

// A copy of `headers` with the entry in place of every header of the same
// name, whatever its case, so that exactly one credential is sent.
std::map<std::string, std::string> with_header(std::map<std::string, std::string> headers,
                                               const std::optional<HeaderEntry>& entry);

}  // namespace qavo::mcp

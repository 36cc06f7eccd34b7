#pragma once
// The settings of one tool server: its name, how it is reached (a child
// process, HTTP with server-sent events, or streamable HTTP), extra
// environment variables, optional OAuth settings, the time limit of one
// request and an enabled flag. Read from JSON, never written.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/in.hpp"

namespace qavo::mcp {

// A child process ("stdio").
struct StdioTransport {
  std::string command;
  std::vector<std::string> args;

  bool operator==(const StdioTransport&) const = default;
};

// HTTP with server-sent events ("http").
struct HttpTransport {
  std::string url;
  std::map<std::string, std::string> headers;

  bool operator==(const HttpTransport&) const = default;
};

// Streamable HTTP ("streamable-http").
struct StreamableHttpTransport {
  std::string url;
  std::map<std::string, std::string> headers;

  bool operator==(const StreamableHttpTransport&) const = default;
};

using McpTransportConfig = std::variant<StdioTransport, HttpTransport, StreamableHttpTransport>;

// OAuth client-credentials settings. The client-credentials grant needs no
// authorization endpoint and no redirect: those two may be left out. Keys
// are the snake_case names; the
// camelCase spellings (`authUrl` ...) are accepted too, because the
// configuration file turns the keys of an `oauth` block into camelCase.
struct OAuthConfig {
  std::string auth_url;                      // not used by the client-credentials grant
  std::string token_url;                     // required
  std::string client_id;                     // required
  std::optional<std::string> client_secret;  // secret: masked in debug()
  std::vector<std::string> scopes;
  std::string redirect_uri;                 // not used by the client-credentials grant
  std::optional<std::string> access_token;  // secret: masked in debug()

  bool operator==(const OAuthConfig&) const = default;
};

struct McpServerConfig {
  std::string name;  // the manager's key and the middle of the tool names mcp__<name>__<tool>
  McpTransportConfig transport;
  bool enabled = true;
  std::map<std::string, std::string> env;  // extra environment of a child-process server
  std::optional<OAuthConfig> oauth;
  std::uint64_t tool_timeout_secs = 60;  // time limit of one request
  // The same in milliseconds, in its place when set (a host's `timeout_ms`).
  std::optional<std::uint64_t> tool_timeout_ms;

  bool operator==(const McpServerConfig&) const = default;
};

// The time limit of one request to the server.
std::chrono::milliseconds request_limit(const McpServerConfig& c);
// The time limit of connecting to it (a child's start and the handshake):
// the request limit, but never less than the default of 60 s, since a
// server's start may take longer than its answers do.
std::chrono::milliseconds connect_limit(const McpServerConfig& c);

// The tolerant setting reader: `name` and `transport` must be readable (their
// faults fail with the reader's messages); the string form's `args` and
// `headers`, and `enabled`, `env`, `oauth` and the time limit, fall back to
// their defaults when unreadable, each with a warning naming the key.
json::Status read_json(json::In in, McpServerConfig& c);
// Strict: the object form of a transport's fields, and the OAuth record.
json::Status read_json(json::In in, StdioTransport& t);
json::Status read_json(json::In in, HttpTransport& t);
json::Status read_json(json::In in, StreamableHttpTransport& t);
json::Status read_json(json::In in, OAuthConfig& c);

// The URL with its user-info (a name and password before the host) masked,
// for error texts, log lines and debug forms.
std::string redact_url(std::string_view url);

// Log forms with secrets masked: OAuth secrets, and the values of the
// environment and header maps (which commonly hold tokens).
std::string debug(const OAuthConfig& c);
std::string debug(const McpServerConfig& c);

}  // namespace qavo::mcp

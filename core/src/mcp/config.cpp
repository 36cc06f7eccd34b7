/*
 * Reads the JSON settings of one tool server into an McpServerConfig, and renders such settings as
 * text with their secrets masked. A server's object is read transport first, either from a string
 * with its fields beside it or from a nested object, then its name, then the remaining settings. A
 * fault in the transport or the name ends the read with an error, while an unreadable value of a
 * lesser setting is logged and replaced by its default. The result is built in a local and handed
 * over at the end, so a failed read leaves the caller's config as it was. The limits at the end
 * turn the stored timeout into durations that stay within a fixed ceiling.
 */
#include "mcp/config.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "error.hpp"
#include "platform/base/debug_form.hpp"
#include "platform/http/url.hpp"
#include "platform/json/config_reader.hpp"
#include "platform/json/record.hpp"
#include "platform/json/secrets.hpp"
#include "platform/trace/log.hpp"

namespace qavo::mcp {
namespace {

// The spellings named when a transport is unknown. The string form also takes "streamable_http",
// which is not listed here.
constexpr std::array<std::string_view, 3> kTransportNames = {"stdio", "http", "streamable-http"};
constexpr json::TagSpec kTransportTag{"type", "internally tagged enum McpTransportConfig", kTransportNames};

// The setting is handled as a map: a key given twice counts with its last value.
std::optional<json::In> take(json::In in, std::string_view key) {
  std::optional<json::In> found;
  // The loop runs on after a match, which is what lets the last duplicate win: {"enabled": true,
  // "enabled": false} yields false.
  for (const json::Member& m : in.members())
    if (m.key == key) found = m.value;
  return found;
}

// An error from content read apart (a tagged variant's fields) has no place
// yet: it takes the end of the value it came from.
json::Error placed(json::In where, json::Error e) {
  // An error that already has a position keeps it, since that points closer to the fault than the
  // enclosing value would.
  return e.has_position() ? std::move(e) : where.error(e.message());
}

// Only logs; the caller puts the fallback in place itself. The server name may be empty, because
// transport settings are read before a missing name is reported.
void warn_fallback(std::string_view server, std::string_view key, std::string_view fallback,
                   std::string_view reason) {
  trace::warn("Ignoring unreadable `{}` of MCP server '{}' ({}); using {}", key, server, reason, fallback);
}

// Gives the kind and not the content, so a warning about `env` or `headers` does not print a value
// that may be a token.
std::string kind_text(json::In in) {
  switch (in.kind()) {
    case json::Node::Kind::Null: return "null";
    case json::Node::Kind::Bool: return "a boolean";
    case json::Node::Kind::Unsigned:
    case json::Node::Kind::Signed:
    case json::Node::Kind::Float: return "a number";
    case json::Node::Kind::String: return "a string";
    case json::Node::Kind::Array: return "a list";
    case json::Node::Kind::Object: return "an object";
  }
  return "a value";
}

// A map of texts, or (unreadable) an empty one with a warning.
std::map<std::string, std::string> text_map(std::optional<json::In> v, std::string_view server,
                                            std::string_view key) {
  std::map<std::string, std::string> out;
  // An absent key gives the empty map without a warning.
  if (v && !json::attempt(*v, out))
    warn_fallback(server, key, "an empty map", "expected an object of strings, got " + kind_text(*v));
  return out;
}

// Here `in` is the whole server object, as the string form keeps the transport's fields beside
// `transport`: {"name": "a", "transport": "stdio", "command": "x"}. The caller must have checked
// that `transport` is a string, since it is dereferenced unchecked. The keys of the chosen
// transport are added to `known`, so `url` counts as known for an HTTP server but not for a stdio
// one.
json::Status read_string_form(json::In in, json::In transport, std::string_view server, McpServerConfig& c,
                              std::vector<std::string_view>& known) {
  const std::string& kind = *transport.string();
  if (kind == "stdio") {
    known.insert(known.end(), {"command", "args"});
    StdioTransport t;
    auto command = take(in, "command");
    // A command of the wrong type is reported just like an absent one.
    if (!command || !command->is_string()) return std::unexpected(in.missing_field("command"));
    t.command = *command->string();
    if (auto args = take(in, "args"); args && !json::attempt(*args, t.args))
      warn_fallback(server, "args", "an empty list", "expected a list of strings, got " + kind_text(*args));
    c.transport = std::move(t);
    return {};
  }
  if (kind == "http" || kind == "streamable-http" || kind == "streamable_http") {
    known.insert(known.end(), {"url", "headers"});
    auto url = take(in, "url");
    if (!url || !url->is_string()) return std::unexpected(in.missing_field("url"));
    auto headers = text_map(take(in, "headers"), server, "headers");
    if (kind == "http")
      c.transport = HttpTransport{*url->string(), std::move(headers)};
    else
      c.transport = StreamableHttpTransport{*url->string(), std::move(headers)};
    return {};
  }
  return std::unexpected(transport.unknown_variant(kind, kTransportNames));
}

void read_oauth(std::optional<json::In> v, std::string_view server, McpServerConfig& c) {
  // Absent and null both mean no OAuth, and neither is worth a warning.
  if (!v || v->is_null()) return;
  OAuthConfig oauth;
  // Read into a local, so that a record that fails halfway leaves nothing in the config.
  json::Status st = json::read(*v, oauth);
  if (st) {
    c.oauth = std::move(oauth);
    return;
  }
  // The reason may quote a value; the secrets among them stay masked.
  std::vector<std::string> secrets;
  json::collect_secret_values(v->to_value(), secrets);
  warn_fallback(server, "oauth", "no OAuth settings", json::redact(st.error().message(), secrets));
}

// The snake_case key wins when both are present, even if its value is unreadable:
// "tool_timeout_secs": "x" beside "toolTimeoutSecs": 5 gives 60, not 5. Warnings name the key that
// was found.
std::uint64_t read_timeout(json::In in, std::string_view server) {
  std::string_view key = "tool_timeout_secs";
  auto v = take(in, key);
  if (!v) {
    key = "toolTimeoutSecs";
    v = take(in, key);
  }
  if (!v) return 60;
  const json::Node& n = v->node();
  // Stays empty for a negative number, a fraction or another kind. An empty optional does not
  // equal 0, so those cases pass the zero check and reach the last warning.
  std::optional<std::uint64_t> secs;
  if (n.kind == json::Node::Kind::Unsigned) secs = n.u;
  if (n.kind == json::Node::Kind::Signed && n.i >= 0) secs = static_cast<std::uint64_t>(n.i);
  // A limit of 0 would fail every request before its answer could arrive.
  if (secs == 0u) {
    warn_fallback(server, key, "60", "a time limit of 0 seconds");
    return 60;
  }
  if (secs) return *secs;
  warn_fallback(server, key, "60", "expected a non-negative integer, got " + kind_text(*v));
  return 60;
}

}  // namespace

// Stricter than the string form: `args` may be left out, but an unreadable one fails the whole
// server instead of falling back to an empty list.
json::Status read_json(json::In in, StdioTransport& t) {
  return json::ConfigReader(in, "struct variant McpTransportConfig::Stdio")
      .required("command", t.command)
      .defaulted("args", t.args)
      .read();
}

json::Status read_json(json::In in, HttpTransport& t) {
  return json::ConfigReader(in, "struct variant McpTransportConfig::Http")
      .required("url", t.url)
      .defaulted("headers", t.headers)
      .read();
}

json::Status read_json(json::In in, StreamableHttpTransport& t) {
  return json::ConfigReader(in, "struct variant McpTransportConfig::StreamableHttp")
      .required("url", t.url)
      .defaulted("headers", t.headers)
      .read();
}

// A failure here does not fail the server: read_oauth drops the whole block, so one unreadable
// field costs all the OAuth settings.
json::Status read_json(json::In in, OAuthConfig& c) {
  return json::ConfigReader(in, "struct OAuthConfig")
      .defaulted({"auth_url", "authUrl"}, c.auth_url)
      .required({"token_url", "tokenUrl"}, c.token_url)
      .required({"client_id", "clientId"}, c.client_id)
      .optional({"client_secret", "clientSecret"}, c.client_secret)
      .defaulted("scopes", c.scopes)
      .defaulted({"redirect_uri", "redirectUri"}, c.redirect_uri)
      .optional({"access_token", "accessToken"}, c.access_token)
      .read();
}

json::Status read_json(json::In in, McpServerConfig& out) {
  if (!in.is_object()) return std::unexpected(in.invalid_type("a map"));
  const auto name = take(in, "name");
  // Empty when the name is missing or no string; that error waits until the transport has been
  // read.
  const std::string server = name && name->is_string() ? *name->string() : std::string();
  std::vector<std::string_view> known = {"name",  "transport",         "enabled",        "env",
                                         "oauth", "tool_timeout_secs", "toolTimeoutSecs"};

  // The transport first, so a setting that lacks both it and a name reports it.
  McpServerConfig c;
  const auto transport = take(in, "transport");
  if (!transport) return std::unexpected(in.missing_field("transport"));
  if (transport->is_string()) {
    json::Status st = read_string_form(in, *transport, server, c, known);
    if (!st) return st;
  } else if (transport->is_object()) {
    json::Status st = json::read_variant(*transport, kTransportTag, c.transport);
    if (!st) return std::unexpected(placed(*transport, std::move(st).error()));
  } else {
    return std::unexpected(transport->error("transport must be a string or object"));
  }
  // Must follow the transport, because read_string_form extends `known`.
  json::warn_unknown_keys(in, "McpServerConfig", known);

  if (!name || !name->is_string()) return std::unexpected(in.missing_field("name"));
  c.name = server;
  if (auto enabled = take(in, "enabled")) {
    if (enabled->kind() == json::Node::Kind::Bool) {
      c.enabled = enabled->node().boolean;
    } else if (enabled->is_string() && (*enabled->string() == "true" || *enabled->string() == "false")) {
      // Read as meant: taking "false" for true would start a server its
      // owner switched off.
      c.enabled = *enabled->string() == "true";
      trace::warn("`enabled` of MCP server '{}' is the string \"{}\"; reading it as the boolean {}", server,
                  *enabled->string(), *enabled->string());
    } else {
      // `enabled` is not assigned here and keeps the true it was initialised with.
      warn_fallback(server, "enabled", "true", "expected a boolean, got " + kind_text(*enabled));
    }
  }
  c.env = text_map(take(in, "env"), server, "env");
  read_oauth(take(in, "oauth"), server, c);
  // No key read here sets tool_timeout_ms, so request_limit goes by these seconds unless other
  // code fills it in.
  c.tool_timeout_secs = read_timeout(in, server);
  out = std::move(c);
  return {};
}

std::string redact_url(std::string_view url) { return http::url_with_userinfo_masked(url, kRedacted); }

// The URLs go through redact_url because they may carry a name and password; the client id and
// scopes are shown as they are.
std::string debug(const OAuthConfig& c) {
  return fmt::format(
      "OAuthConfig {{ auth_url: {}, token_url: {}, client_id: {}, client_secret: {}, scopes: {}, "
      "redirect_uri: {}, access_token: {} }}",
      debug_quote(redact_url(c.auth_url)), debug_quote(redact_url(c.token_url)), debug_quote(c.client_id),
      debug_secret(c.client_secret), debug_list(c.scopes), debug_quote(redact_url(c.redirect_uri)),
      debug_secret(c.access_token));
}

namespace {

// Arguments commonly carry tokens: only their number shows.
std::string debug_masked_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += kRedacted;
  }
  return out + "]";
}

}  // namespace

std::string debug(const McpServerConfig& c) {
  // The last branch takes whatever is neither of the first two, so a new transport type needs its
  // own branch before it.
  const std::string transport = std::visit(
      [](const auto& t) -> std::string {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, StdioTransport>)
          return "Stdio { command: " + debug_quote(t.command) + ", args: " + debug_masked_list(t.args) + " }";
        else if constexpr (std::is_same_v<T, HttpTransport>)
          return "Http { url: " + debug_quote(redact_url(t.url)) +
                 ", headers: " + debug_masked_map(t.headers) + " }";
        else
          return "StreamableHttp { url: " + debug_quote(redact_url(t.url)) +
                 ", headers: " + debug_masked_map(t.headers) + " }";
      },
      c.transport);
  return fmt::format(
      "McpServerConfig {{ name: {}, transport: {}, enabled: {}, env: {}, oauth: {}, tool_timeout_secs: {} }}",
      debug_quote(c.name), transport, c.enabled, debug_masked_map(c.env),
      c.oauth ? "Some(" + debug(*c.oauth) + ")" : "None", c.tool_timeout_secs);
}

std::chrono::milliseconds request_limit(const McpServerConfig& c) {
  // About 30 years: longer than any process lives, and in range of the clock.
  constexpr std::uint64_t kMaxMs = 1'000'000'000'000;
  // The milliseconds win when set. The product may wrap around, which is defined for unsigned
  // numbers and is caught by the next line.
  const std::uint64_t ms = c.tool_timeout_ms ? *c.tool_timeout_ms : c.tool_timeout_secs * 1000;
  // Compares the seconds before multiplication, as a wrapped product can look small:
  // 18446744073709552 s times 1000 wraps to 384 ms, but is far above the bound of 1000000000 s and
  // so yields the ceiling.
  const bool overflowed = !c.tool_timeout_ms && c.tool_timeout_secs > kMaxMs / 1000;
  return std::chrono::milliseconds(static_cast<std::int64_t>(overflowed ? kMaxMs : std::min(ms, kMaxMs)));
}

// A request limit of 5 s gives 60 s here, and one of 300 s stays 300 s. The explicit type is
// needed because std::max takes two arguments of one type.
std::chrono::milliseconds connect_limit(const McpServerConfig& c) {
  return std::max<std::chrono::milliseconds>(request_limit(c), std::chrono::seconds(60));
}

}  // namespace qavo::mcp

#include "tools/builtin/web_fetch.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include "permissions/permission_checker.hpp"
#include "platform/html/markdown.hpp"
#include "platform/html/text.hpp"
#include "platform/http/client.hpp"
#include "platform/http/headers.hpp"
#include "platform/http/status.hpp"
#include "platform/json/args.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "platform/text/utf8.hpp"
#include "tools/builtin/schema.hpp"
#include "tools/builtin/web_fetch_url.hpp"

namespace qavo::tools::builtin {

namespace {

constexpr std::string_view kUserAgent = "qavo-code/0.7";
// Redirects followed in a row; the next one fails the fetch.
constexpr unsigned kMaxRedirects = 10;
constexpr std::size_t kTextWidth = 120;

// ---- schema ----

json::Value web_fetch_schema() {
  json::Value properties = json::Value::object();
  properties["url"] = schema_property("string",
                                      "Required. The URL to fetch content from. Must start with http:// or "
                                      "https://. Always provide this exact "
                                      "field name: 'url'.");
  json::Value format = schema_property("string", "Optional. Output format. Default: markdown.");
  format["enum"] = json::Value::array({"markdown", "text", "html"});
  properties["format"] = std::move(format);
  properties["timeout"] =
      schema_property("integer", "Optional. Timeout in seconds. Default: 30. Maximum: 120.");
  json::Value examples = json::Value::array();
  examples.push_back({{"url", "https://example.com"}});
  examples.push_back({{"url", "https://example.com"}, {"format", "text"}, {"timeout", 15}});
  return object_schema(std::move(properties), {"url"}, std::move(examples));
}

// ---- the work ----

// A client for one call. Should the first set-up fail, the second one keeps
// the time limit and the user agent (only the proxy from the environment is
// given up), so that no request of this tool ever runs without a bound.
Expected<http::Client> fetch_client(std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.total_timeout = timeout;
  options.user_agent = std::string(kUserAgent);
  options.proxy = http::ProxyMode::FromEnvironment;
  // Followed here, hop by hop, so that each hop meets the rules.
  options.follow_redirects = false;
  auto client = http::Client::build(options);
  if (client) return client;
  options.proxy = http::ProxyMode::NoProxy;
  return http::Client::build(std::move(options));
}

// The content-type field as text; absent or holding anything but tabs and
// visible ASCII, it counts as empty.
std::string content_type(const http::Headers& headers) {
  const auto value = headers.get("content-type");
  if (!value || !http::is_visible_ascii(*value)) return {};
  return std::string(*value);
}

// ---- the rules on every hop ----

int strictness(permissions::PermissionDecision d) {
  using D = permissions::PermissionDecision;
  switch (d) {
    case D::Allow: return 0;
    case D::Ask: return 1;
    case D::Deny: return 2;
  }
  return 2;
}

// The arguments of the call with another address: rules see every hop in
// the shape they saw the call in.
json::Value with_url(const json::Value& args, const std::string& url) {
  json::Value hop = args;
  hop["url"] = url;
  return hop;
}

// The decision for fetching `address` as if each rule met the spelling of
// its host it was written in (so "127.1" meets a rule on localhost and
// "localhost" one on 127.0.0.1): denied when any spelling is, else the
// mildest of theirs.
int hop_strictness(const permissions::PermissionChecker& rules, const json::Value& args,
                   const std::string& address) {
  int mildest = 2;
  for (const auto& spelling : host_spellings(address)) {
    const int s = strictness(rules.check("web_fetch", with_url(args, spelling)));
    if (s == 2) return s;
    mildest = std::min(mildest, s);
  }
  return mildest;
}

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string convert(std::string body, const std::string& format, const std::string& type) {
  const bool is_html = type.find("text/html") != std::string::npos;
  if (format == "html" || !is_html) return body;
  if (format == "text") return html_to_text(body);
  auto markdown = html::html_to_markdown(body);
  if (!markdown) return html_to_text(body);
  return std::move(*markdown);
}

}  // namespace

std::chrono::milliseconds web_fetch_timeout(const json::Value& args, const WebFetchLimits& limits) {
  const auto seconds = json::get_i64(args, "timeout");
  if (!seconds || *seconds < 0) return std::min(limits.default_timeout, limits.max_timeout);
  const auto max_seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.max_timeout).count() + 1;
  const std::chrono::milliseconds asked = std::chrono::seconds(std::min<std::int64_t>(*seconds, max_seconds));
  return std::min(asked, limits.max_timeout);
}

std::string html_to_text(std::string_view html) {
  auto text = html::html_to_plain_text(html, kTextWidth);
  if (!text) return "[failed to parse HTML]";
  return std::move(*text);
}

std::string WebFetchTool::name() const { return "web_fetch"; }

std::string WebFetchTool::description() const {
  return "Fetch content from a URL and convert to text or markdown. Supports HTML to Markdown conversion. "
         "5MB "
         "response size limit. Configurable timeout (max 120 seconds).";
}

json::Value WebFetchTool::parameters() const { return web_fetch_schema(); }

rt::Task<Expected<ToolOutput>> WebFetchTool::execute(const json::Value& args, const ToolContext& ctx) const {
  auto url = json::get_string(args, "url");
  if (!url) co_return ToolOutput::error("url parameter is required");
  if (!url->starts_with("http://") && !url->starts_with("https://")) {
    co_return ToolOutput::error("URL must start with http:// or https://");
  }
  const std::string format = json::get_string(args, "format").value_or("markdown");
  const std::size_t max_body = limits_.max_body_bytes;

  // Outputs name the address as the model wrote it; the request goes to its
  // encoded form.
  auto address = request_address(*url);
  if (!address) {
    co_return ToolOutput::error(fmt::format("Failed to fetch URL {}: {}", *url, address.error().to_string()));
  }
  // A hop may not need more than the call itself was let through with: the
  // check before the call saw the first address as the model wrote it.
  const permissions::PermissionChecker* rules = ctx.permissions.get();
  const int let_through = rules ? strictness(rules->check("web_fetch", args)) : 0;
  const auto refused = [&](const std::string& hop) {
    return rules && hop_strictness(*rules, args, hop) > let_through;
  };
  if (refused(*address))
    co_return ToolOutput::error(fmt::format("Fetching URL {} is refused by the permission rules", *url));

  // One time limit for the whole fetch, redirects included.
  const auto deadline = rt::Clock::now() + web_fetch_timeout(args, limits_);
  std::string current = std::move(*address);
  std::optional<http::Client> client;  // kept while its response is read
  std::optional<http::StreamingResponse> response;
  for (unsigned hops = 0;; ++hops) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - rt::Clock::now());
    auto made = fetch_client(std::max(left, std::chrono::milliseconds(0)));
    if (!made) {
      co_return ToolOutput::error(fmt::format("Failed to fetch URL {}: {}", *url, made.error().to_string()));
    }
    client.emplace(std::move(*made));
    auto got = co_await client->send_streaming(http::Request::get(current));
    if (!got) {
      co_return ToolOutput::error(fmt::format("Failed to fetch URL {}: {}", *url, got.error().to_string()));
    }
    const auto location = got->headers().get("location");
    if (!is_redirect(got->status()) || !location) {
      response.emplace(std::move(*got));
      break;
    }
    if (hops == kMaxRedirects) {
      co_return ToolOutput::error(
          fmt::format("Failed to fetch URL {}: more than {} redirects", *url, kMaxRedirects));
    }
    auto next = redirect_target(current, *location);
    if (!next) {
      co_return ToolOutput::error(fmt::format("Failed to fetch URL {}: {}", *url, next.error().to_string()));
    }
    if (refused(*next)) {
      co_return ToolOutput::error(
          fmt::format("Redirect of URL {} to {} is refused by the permission rules", *url, *next));
    }
    current = std::move(*next);
  }
  if (!response->is_success()) {
    co_return ToolOutput::error(
        fmt::format("HTTP {} for URL: {}", http::status_text(response->status()), *url));
  }
  const std::string type = content_type(response->headers());

  // Reading stops one byte past the limit: an over-long body is refused
  // without being downloaded to its end.
  auto body = co_await response->read_all(max_body);
  if (!body) {
    co_return ToolOutput::error(fmt::format("Failed to read response body: {}", body.error().to_string()));
  }
  if (body->too_large || body->body.size() > max_body) {
    co_return ToolOutput::error(
        fmt::format("Response too large: {} bytes (max: {} bytes)", body->body.size(), max_body));
  }

  // Converting a page of megabytes is long CPU work: keep it off the workers.
  auto work = [text = text::to_utf8_lossy(body->body), format, type]() mutable {
    return convert(std::move(text), format, type);
  };
  std::string content = co_await rt::spawn_blocking(std::move(work));
  co_return ToolOutput::success(std::move(content));
}

}  // namespace qavo::tools::builtin

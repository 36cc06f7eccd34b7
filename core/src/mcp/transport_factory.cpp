#include "mcp/transport_factory.hpp"

#include "mcp/oauth.hpp"
#include "mcp/transport/http_sse.hpp"
#include "mcp/transport/stdio.hpp"
#include "mcp/transport/streamable_http.hpp"

namespace qavo::mcp {

rt::Task<Expected<std::shared_ptr<McpTransport>>> make_transport(McpServerConfig config) {
  if (auto* stdio = std::get_if<StdioTransport>(&config.transport)) {
    // A child-process server never runs a token exchange: a bearer token has
    // nowhere to go on its pipes.
    auto t =
        co_await McpStdioTransport::spawn(stdio->command, stdio->args, config.env, request_limit(config));
    if (!t) co_return std::unexpected(std::move(t).error());
    co_return std::shared_ptr<McpTransport>(std::move(*t));
  }
  // The bearer token goes into the HTTP transports' headers, in place of a
  // configured "Authorization" of any case.
  Expected<std::optional<HeaderEntry>> entry = co_await authorization_entry(config);
  if (!entry) co_return std::unexpected(std::move(entry).error());
  if (auto* sse = std::get_if<HttpTransport>(&config.transport)) {
    auto t = co_await transport::HttpSseTransport::connect(sse->url, with_header(sse->headers, *entry),
                                                           request_limit(config));
    if (!t) co_return std::unexpected(std::move(t).error());
    co_return std::shared_ptr<McpTransport>(std::move(*t));
  }
  auto& streamable = std::get<StreamableHttpTransport>(config.transport);
  auto t = co_await transport::StreamableHttpTransport::connect(
      streamable.url, with_header(streamable.headers, *entry), request_limit(config));
  if (!t) co_return std::unexpected(std::move(t).error());
  co_return std::shared_ptr<McpTransport>(std::move(*t));
}

}  // namespace qavo::mcp

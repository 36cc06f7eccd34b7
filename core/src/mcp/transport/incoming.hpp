#pragma once
// The one reader of a tool server's message text, on every transport: the
// text is parsed once, by the strict parse that still sees a key given
// twice, and classified; a response is then read from that parse
// (read_kept_response), where its result stands, so that a result with a
// repeated key is refused over every transport alike.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "jsonrpc/message.hpp"
#include "mcp/protocol.hpp"

namespace qavo::mcp::detail {

struct Incoming {
  std::shared_ptr<RawMessage> message;
  jsonrpc::Shape shape;  // views into message->doc
};

// A message of the server; its text given back when it is no JSON. A
// message of the wrong shape is kept as Invalid, its id (if any) with it.
std::expected<Incoming, std::string> read_incoming(std::string text);

// A response of another version (or shape) is refused; when it names one of
// our requests by number, that request fails now with kNotJsonRpc2 instead
// of waiting out its limit.
std::optional<std::uint64_t> refused_response_id(const Incoming& in);
inline constexpr std::string_view kNotJsonRpc2 = "MCP response is not JSON-RPC 2.0";

}  // namespace qavo::mcp::detail

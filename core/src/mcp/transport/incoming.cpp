/*
 * Turns a server's raw text into a classified message, and ends the wait of a request whose
 * response was malformed.
 */
#include "mcp/transport/incoming.hpp"

#include "mcp/peer_text.hpp"
#include "platform/trace/log.hpp"

namespace qavo::mcp::detail {

std::expected<Incoming, std::string> read_incoming(std::string text) {
  Incoming in{std::make_shared<RawMessage>(), {}};
  in.message->text = std::move(text);
  auto doc = json::parse_node(in.message->text);
  if (!doc) return std::unexpected(std::move(in.message->text));
  in.message->doc = std::move(*doc);
  // Classified only after the parse sits in the shared message: the shape views that heap copy, so
  // moving the result keeps them valid.
  in.shape = jsonrpc::classify(in.message->doc);
  return in;
}

std::optional<std::uint64_t> refused_response_id(const Incoming& in) {
  const jsonrpc::Shape& shape = in.shape;
  // The table's keys are unsigned: id 7 yields 7, while "7" or -1 yields nothing.
  if (shape.kind != jsonrpc::Kind::Invalid || !shape.id || shape.id->kind != json::Node::Kind::Unsigned)
    return std::nullopt;
  return shape.id->u;
}

bool fail_refused_request(const Incoming& in, ReplyTable& table) {
  const std::optional<std::uint64_t> id = refused_response_id(in);
  if (!id || !table.deliver(*id, Reply{std::nullopt, "MCP response is not JSON-RPC 2.0"})) return false;
  trace::warn("MCP response refused: {}", clip_peer_text(in.message->text));
  return true;
}

}  // namespace qavo::mcp::detail

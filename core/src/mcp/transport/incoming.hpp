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

#include "jsonrpc/message.hpp"
#include "jsonrpc/pending_table.hpp"
#include "mcp/protocol.hpp"

namespace qavo::mcp::detail {

struct Incoming {
  std::shared_ptr<RawMessage> message;
  jsonrpc::Shape shape;  // views into message->doc
};

// A message of the server; its text given back when it is no JSON. A
// message of the wrong shape is kept as Invalid, its id (if any) with it.
std::expected<Incoming, std::string> read_incoming(std::string text);

// The requests of a link whose responses come in on a stream, by id: the
// server's response, or the reason the wait ended (its time limit, a
// response that was refused). The table is closed once the stream is gone.
struct Reply {
  std::optional<KeptResponse> response;
  std::string failure;  // when there is no response
};
using ReplyTable = jsonrpc::PendingTable<std::uint64_t, Reply>;

// A response of another version (or shape) is refused; when it names one of
// our requests by number, its id.
std::optional<std::uint64_t> refused_response_id(const Incoming& in);

// Fails the request a refused response names, at once, instead of letting it
// wait out its limit: true when one was waiting (and the refusal is logged).
bool fail_refused_request(const Incoming& in, ReplyTable& table);

}  // namespace qavo::mcp::detail

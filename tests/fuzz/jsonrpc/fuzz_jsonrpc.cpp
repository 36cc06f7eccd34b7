// libFuzzer harness of the tool-server client's reading of a message: its
// parse, its kind, the answer to a request of the peer, the response read
// from it and the id read from a message's head. The promises:
// - a response or a request has an id and a notification none; a request
//   and a notification name a method, a response does not;
// - the answer to a request is one JSON-RPC 2.0 message with the same id;
// - a response reads the same (outcome, id, error) from its kept parse as
//   from its text, and a tool call's result the same from its node as from
//   its free-form value;
// - an id read from the head of a message is the id its whole parse gives
//   (when the message names one).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "jsonrpc/message.hpp"
#include "mcp/protocol.hpp"
#include "platform/json/node.hpp"
#include "platform/json/value.hpp"
#include "tests/fuzz/broken.hpp"

namespace {

template <class... Detail>
[[noreturn]] void broken(const char* promise, Detail... detail) {
  qavo::fuzz::broken("fuzz_jsonrpc", promise, detail...);
}

using namespace qavo;

void check_response(const std::shared_ptr<mcp::RawMessage>& message) {
  auto kept = mcp::read_kept_response(message);
  auto plain = mcp::read_response(message->text);
  if (kept.has_value() != plain.has_value())
    broken("a response reads the same kept or from text", message->text);
  if (!kept) {
    if (kept.error().to_string() != plain.error().to_string())
      broken("a response fails the same kept or from text", message->text);
    return;
  }
  if (kept->response.id != plain->id)
    broken("a response's id reads the same kept or from text", message->text);
  const mcp::JsonRpcResponse whole = mcp::to_response(*kept);
  if (whole.result.has_value() != plain->result.has_value() ||
      (whole.result && *whole.result != *plain->result))
    broken("a response's result reads the same kept or from text", message->text);
  if (kept->result_node) {
    auto from_node = mcp::read_call_tool_result(*kept->result_node);
    auto from_value = mcp::read_call_tool_result(json::to_value(*kept->result_node));
    // Only the node still sees a key given twice, which it refuses and a
    // free-form copy has kept once: otherwise the two read alike.
    const bool repeated_key = !from_node && from_node.error().message().starts_with("duplicate field");
    if (from_node.has_value() != from_value.has_value() && !repeated_key)
      broken("a tool call's result reads the same from its node", message->text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = std::make_shared<mcp::RawMessage>();
  message->text.assign(reinterpret_cast<const char*>(data), size);
  const std::string_view text = message->text;
  (void)mcp::read_notification(text);
  const std::optional<std::string> head_id = jsonrpc::id_in_head(text);
  auto doc = json::parse_node(text);
  if (!doc) return 0;
  message->doc = std::move(*doc);
  const jsonrpc::Shape shape = jsonrpc::classify(message->doc);
  switch (shape.kind) {
    case jsonrpc::Kind::Response:
      if (!shape.id || !shape.method.empty()) broken("a response has an id and no method", text);
      check_response(message);
      break;
    case jsonrpc::Kind::Request: {
      if (!shape.id) broken("a request has an id", text);
      const std::string answer = jsonrpc::answer_request(*shape.id, shape.method);
      auto read = json::parse_node(answer);
      if (!read) broken("the answer to a request is JSON", answer);
      const jsonrpc::Shape answered = jsonrpc::classify(*read);
      if (answered.kind != jsonrpc::Kind::Response ||
          jsonrpc::id_text(*answered.id) != jsonrpc::id_text(*shape.id))
        broken("the answer to a request is a response with its id", answer);
      break;
    }
    case jsonrpc::Kind::Notification:
      if (shape.id) broken("a notification has no id", text);
      break;
    case jsonrpc::Kind::Invalid: break;
  }
  // A message that repeats "id" is ambiguous (the head scan keys the first,
  // the parse the last, the strict reader refuses it): not compared.
  std::size_t ids = 0;
  if (message->doc.kind == json::Node::Kind::Object)
    for (std::size_t m = 0; m < message->doc.member_count(); ++m) ids += message->doc.key(m).text == "id";
  if (ids == 1 && head_id && shape.id &&
      (shape.id->kind == json::Node::Kind::String || shape.id->kind == json::Node::Kind::Unsigned ||
       shape.id->kind == json::Node::Kind::Signed || shape.id->kind == json::Node::Kind::Float) &&
      *head_id != jsonrpc::id_text(*shape.id))
    broken("the id read from the head is the message's id", text);
  return 0;
}

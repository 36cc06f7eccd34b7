/*
 * Matches what the supervisor sends to the requests still waiting for it. exchange() opens a table
 * entry, sends the message and waits on the entry's slot, while the link's reader fills that slot
 * through deliver(), or through refuse_overlong() when the message was too long to keep. The two
 * sides meet only in the shared table, under the request's id.
 */
#include "vtq/pending_replies.hpp"

#include "jsonrpc/message.hpp"
#include "platform/runtime/race.hpp"
#include "platform/trace/log.hpp"

namespace qavo::vtq {

std::optional<std::string> PendingReplies::deliver(std::string_view text) {
  auto doc = json::parse_node(text);
  if (!doc) return std::nullopt;
  const jsonrpc::Shape shape = jsonrpc::classify(*doc);
  if (shape.kind == jsonrpc::Kind::Request) return jsonrpc::answer_request(*shape.id, shape.method);
  if (shape.kind != jsonrpc::Kind::Response || shape.id->kind != json::Node::Kind::String)
    return std::nullopt;
  auto response = read_response(text);
  if (!response) return std::nullopt;
  // Copied out first: the next call moves the response away, and its id with it.
  std::string id = response->id;
  (void)table_->deliver(id, VtqResult<VtqResponse>(std::move(*response)));
  return std::nullopt;
}

bool PendingReplies::refuse_overlong(std::string_view head, std::size_t limit) {
  VtqError error = VtqError::message_too_long(limit);
  // Taken before the error is moved into the table, since the log lines below still need the text.
  const std::string why = error.text();
  const auto id = jsonrpc::id_in_head(head);
  // The table keys the supervisor's ids by the string, not its JSON form.
  const json::Value key = id ? json::Value::parse(*id, nullptr, false) : json::Value();
  if (key.is_string() &&
      table_->deliver(key.get<std::string>(), VtqResult<VtqResponse>(std::unexpected(std::move(error))))) {
    trace::warn("{}: its request failed", why);
    return true;
  }
  trace::warn("{} dropped", why);
  return false;
}

rt::Task<VtqResult<VtqResponse>> PendingReplies::exchange(std::string id, rt::Task<VtqResult<void>> send,
                                                          std::chrono::milliseconds limit) {
  if (closed()) co_return std::unexpected(VtqError::connection_closed());
  Table::Entry entry = table_->insert(std::move(id));
  auto sent = co_await std::move(send);
  if (!sent) co_return std::unexpected(std::move(sent).error());
  // Two layers can be empty: the outer one when the time limit passed, the inner one when the slot
  // ended without a value.
  auto got = co_await rt::timeout(limit, entry.slot().recv());
  if (!got) co_return std::unexpected(VtqError::timeout(static_cast<std::uint64_t>(limit.count())));
  if (!*got) co_return std::unexpected(VtqError::connection_closed());
  co_return std::move(**got);
}

}  // namespace qavo::vtq

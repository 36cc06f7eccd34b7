#pragma once
// The pending-reply table of the WebSocket and child-process links: a
// request's id to the slot its response goes to (the link's shared table,
// jsonrpc::PendingTable, keyed by the id's text). An entry lives from before
// the message goes out until its response arrives or its wait ends, so an
// unresponsive supervisor cannot make the table grow.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "jsonrpc/pending_table.hpp"
#include "vtq/error.hpp"
#include "vtq/protocol.hpp"

namespace qavo::vtq {

class PendingReplies {
 public:
  // Hands a line or message of the peer to its waiter; a response to no
  // waiting request, a notification and anything unreadable are dropped. A
  // request of the peer is never taken for a response: the answer to it is
  // given back (compact JSON), for the link to send.
  std::optional<std::string> deliver(std::string_view text);
  // A message longer than `limit`, of which `head` is the start: the request
  // its id names, when the head shows one, fails at once with a Transport
  // error saying so. False when no waiting request was named.
  bool refuse_overlong(std::string_view head, std::size_t limit);
  std::size_t size() const { return table_->size(); }
  // The link's reader has ended, so no response can come any more: every
  // waiting request and every later one fails at once with ConnectionClosed.
  void close() { table_->close(); }
  bool closed() const { return table_->closed(); }

  // One request: registers `id` before `send` runs (the message going out,
  // so an early response is kept), then waits for the response at most
  // `limit`, counted from the end of the send. A later request of the same
  // id replaces this one, which then fails with ConnectionClosed.
  rt::Task<VtqResult<VtqResponse>> exchange(std::string id, rt::Task<VtqResult<void>> send,
                                            std::chrono::milliseconds limit);

 private:
  using Table = jsonrpc::PendingTable<std::string, VtqResult<VtqResponse>>;
  std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

}  // namespace qavo::vtq

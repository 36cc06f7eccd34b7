#pragma once
// The sending side of the WebSocket and child-process links: one writer loop
// owns the stream and writes queued messages one after the other, so a
// message always goes out whole and no sender holds a lock while it waits.
// The loop ends once the Outbox is gone and the queue is drained.
#include <functional>
#include <string>
#include <utility>

#include "platform/runtime/channel.hpp"
#include "platform/runtime/oneshot.hpp"
#include "vtq/error.hpp"

namespace qavo::vtq {

struct Outgoing {
  enum class Kind { message, close };
  Kind kind = Kind::message;
  std::string bytes;
};

class Outbox {
 public:
  // Writes one message; runs on the loop only.
  using Sink = std::function<rt::Task<VtqResult<void>>(const Outgoing&)>;

  // The outbox and its writer loop, to be run where the sink may write.
  static std::pair<Outbox, rt::Task<void>> make(Sink sink);

  // Completes once the message is written, with the sink's outcome.
  // Takes plain arguments: g++ 12 destroys a braced temporary inside a
  // co_await expression twice.
  rt::Task<VtqResult<void>> send(Outgoing::Kind kind, std::string bytes = {}) const;
  // Queues the message without waiting for it to be written (an answer the
  // reader gives on the writer's own strand).
  void post(Outgoing::Kind kind, std::string bytes) const;

 private:
  struct Item {
    Outgoing message;
    rt::OneshotSender<VtqResult<void>> done;
  };
  static rt::Task<void> run(rt::Receiver<Item> queue, Sink sink);
  explicit Outbox(rt::UnboundedSender<Item> tx) : tx_(std::move(tx)) {}
  rt::UnboundedSender<Item> tx_;
};

}  // namespace qavo::vtq

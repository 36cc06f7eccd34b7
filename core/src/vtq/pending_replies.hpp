#pragma once
// The pending-reply table of the WebSocket and child-process links: a
// request's id to the slot its response goes to. An entry lives from before
// the message goes out until its response arrives or its wait ends, so an
// unresponsive supervisor cannot make the table grow.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/runtime/oneshot.hpp"
#include "vtq/error.hpp"
#include "vtq/protocol.hpp"

namespace qavo::vtq {

class PendingReplies {
 public:
  using Slot = rt::OneshotReceiver<VtqResponse>;

  // Registers `id`; a second registration replaces the first, whose waiter
  // then sees the slot closed.
  Slot insert(const std::string& id);
  // Hands a line or message of the peer to its waiter; anything that is not
  // a response to a waiting request is dropped.
  void deliver(std::string_view text);
  void remove(const std::string& id);
  std::size_t size() const;

  // Waits for the response at most `limit` and removes the entry whatever
  // the outcome.
  rt::Task<VtqResult<VtqResponse>> wait(std::string id, Slot slot, std::chrono::milliseconds limit);

 private:
  mutable std::mutex mu_;  // held for map operations only, never across a wait
  std::unordered_map<std::string, rt::OneshotSender<VtqResponse>> slots_;
};

}  // namespace qavo::vtq

#pragma once
// The pending-reply table of the WebSocket and child-process links: a
// request's id to the slot its response goes to. An entry lives from before
// the message goes out until its response arrives or its wait ends, so an
// unresponsive supervisor cannot make the table grow.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/runtime/oneshot.hpp"
#include "vtq/error.hpp"
#include "vtq/protocol.hpp"

namespace qavo::vtq {

class PendingReplies : public std::enable_shared_from_this<PendingReplies> {
 public:
  // A registered request. Its entry leaves the table when the Entry goes,
  // whether the wait ended with a response, ran out of time, or was
  // cancelled before or while waiting.
  class Entry {
   public:
    Entry(Entry&&) noexcept = default;
    Entry& operator=(Entry&&) = delete;
    ~Entry();
    // Waits for the response at most `limit`: ConnectionClosed when a later
    // registration of the same id replaced this one.
    rt::Task<VtqResult<VtqResponse>> wait(std::chrono::milliseconds limit);

   private:
    friend class PendingReplies;
    Entry(std::shared_ptr<PendingReplies> table, std::string id, std::uint64_t serial,
          rt::OneshotReceiver<VtqResponse> slot)
        : table_(std::move(table)), id_(std::move(id)), serial_(serial), slot_(std::move(slot)) {}
    std::shared_ptr<PendingReplies> table_;  // null once moved from
    std::string id_;
    std::uint64_t serial_;
    rt::OneshotReceiver<VtqResponse> slot_;
  };

  // Registers `id` before its message goes out, so that an early response
  // is kept; a second registration replaces the first.
  Entry insert(std::string id);
  // Hands a line or message of the peer to its waiter; anything that is not
  // a response to a waiting request is dropped.
  void deliver(std::string_view text);
  std::size_t size() const;
  // The link's reader has ended, so no response can come any more: every
  // waiting request and every later one fails at once with ConnectionClosed.
  void close();
  bool closed() const;

  // One request: registers `id`, runs `send` (the message going out), then
  // waits for the response at most `limit`, counted from the end of the send.
  rt::Task<VtqResult<VtqResponse>> exchange(std::string id, rt::Task<VtqResult<void>> send,
                                            std::chrono::milliseconds limit);

 private:
  // Removes the entry unless a later registration replaced it.
  void remove(const std::string& id, std::uint64_t serial);

  struct Waiting {
    rt::OneshotSender<VtqResponse> tx;
    std::uint64_t serial;
  };
  mutable std::mutex mu_;  // held for map operations only, never across a wait
  std::uint64_t next_serial_ = 0;
  bool closed_ = false;
  std::unordered_map<std::string, Waiting> slots_;
};

}  // namespace qavo::vtq

#pragma once
// The requests of one link waiting for their responses, by id. An entry
// lives from before the request goes out (so an early response is kept)
// until its response arrives or its wait ends in any way, cancellation
// included, so a peer that never answers cannot make the table grow. Once
// the link is lost (`close`) every waiting and every later request ends at
// once: its slot's channel closes.
//
// Each link keeps its own key (the supervisor's ids are texts, the tool
// servers' numbers) and its own reply record; the time limits are the
// link's too: a wait bounded on its own, or the deadline given at insert
// ended by `expire` (one timer for the whole link).
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/time.hpp"

namespace qavo::jsonrpc {

template <class Key, class Reply>
class PendingTable : public std::enable_shared_from_this<PendingTable<Key, Reply>> {
 public:
  using Deadline = rt::Clock::time_point;

  // A registered request; its entry leaves the table when the Entry goes.
  class Entry {
   public:
    Entry(Entry&&) noexcept = default;
    Entry& operator=(Entry&&) = delete;
    ~Entry() {
      if (table_) table_->remove(key_, serial_);
    }
    // The slot the reply comes to; closed when the link was lost or a later
    // request of the same id replaced this one.
    rt::OneshotReceiver<Reply>& slot() { return slot_; }
    // False when the table was closed already at insert.
    bool accepted() const { return accepted_; }

   private:
    friend class PendingTable;
    Entry(std::shared_ptr<PendingTable> table, Key key, std::uint64_t serial, rt::OneshotReceiver<Reply> slot,
          bool accepted)
        : table_(std::move(table)),
          key_(std::move(key)),
          serial_(serial),
          slot_(std::move(slot)),
          accepted_(accepted) {}
    std::shared_ptr<PendingTable> table_;  // null once moved from
    Key key_;
    std::uint64_t serial_;
    rt::OneshotReceiver<Reply> slot_;
    bool accepted_;
  };

  // Registers `key`; a second registration of the same key replaces the
  // first (whose slot closes).
  Entry insert(Key key, Deadline deadline = Deadline::max()) {
    auto [tx, rx] = rt::oneshot<Reply>();
    std::optional<Waiting> replaced;  // dropped after the lock is released
    std::uint64_t serial = 0;
    bool accepted = false;
    {
      std::lock_guard lock(mu_);
      serial = ++next_serial_;
      if (!closed_) {
        accepted = true;
        auto [it, fresh] = slots_.try_emplace(key, Waiting{std::move(tx), serial, deadline});
        if (!fresh) {
          replaced.emplace(std::move(it->second));
          it->second = Waiting{std::move(tx), serial, deadline};
        }
      }
    }
    return Entry(this->shared_from_this(), std::move(key), serial, std::move(rx), accepted);
  }

  // Hands `reply` to the request waiting under `key`; false when none waits
  // (a late or unasked response, dropped).
  bool deliver(const Key& key, Reply reply) {
    std::optional<Waiting> found;
    {
      std::lock_guard lock(mu_);
      auto it = slots_.find(key);
      if (it == slots_.end()) return false;
      found.emplace(std::move(it->second));
      slots_.erase(it);
    }
    (void)found->tx.send(std::move(reply));  // a waiter already gone drops it
    return true;
  }

  // Ends every wait whose deadline has passed with `late()`; gives the
  // earliest deadline still waiting.
  template <class Late>
  std::optional<Deadline> expire(Deadline now, Late late) {
    std::vector<Waiting> ended;
    std::optional<Deadline> next;
    {
      std::lock_guard lock(mu_);
      for (auto it = slots_.begin(); it != slots_.end();) {
        if (it->second.deadline <= now) {
          ended.push_back(std::move(it->second));
          it = slots_.erase(it);
          continue;
        }
        if (!next || it->second.deadline < *next) next = it->second.deadline;
        ++it;
      }
    }
    for (Waiting& w : ended) (void)w.tx.send(late());
    return next;
  }

  // Ends every wait with `reply()`, the table staying open: the link's
  // session was replaced, so no response to these can come.
  template <class Make>
  void fail_all(Make reply) {
    std::unordered_map<Key, Waiting> failed;
    {
      std::lock_guard lock(mu_);
      failed.swap(slots_);
    }
    for (auto& [key, w] : failed) (void)w.tx.send(reply());
  }

  // The link is lost: every waiting request and every later one ends at
  // once, its slot closed.
  void close() {
    std::unordered_map<Key, Waiting> dropped;  // the waiters wake once these go, after the lock
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(slots_);
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return slots_.size();
  }

 private:
  struct Waiting {
    rt::OneshotSender<Reply> tx;
    std::uint64_t serial;
    Deadline deadline;
  };

  // Removes the entry unless a later registration replaced it.
  void remove(const Key& key, std::uint64_t serial) {
    std::optional<Waiting> gone;
    std::lock_guard lock(mu_);
    auto it = slots_.find(key);
    if (it == slots_.end() || it->second.serial != serial) return;
    gone.emplace(std::move(it->second));
    slots_.erase(it);
  }

  mutable std::mutex mu_;  // held for map operations only, never across a wait
  std::uint64_t next_serial_ = 0;
  bool closed_ = false;
  std::unordered_map<Key, Waiting> slots_;
};

}  // namespace qavo::jsonrpc

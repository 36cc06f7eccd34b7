#pragma once
// The sending side of a link that owns one stream: the supervisor's
// WebSocket and child-process links, a tool server's standard input. One
// writer: frames go out whole, one at a time, in the order they were
// queued, and no sender holds a lock while it waits. The queue is bounded:
// past `capacity` frames a sender waits for room until its deadline (the
// send limit), and a frame that must not wait is refused.
//
// Where the stream can take bytes without waiting (a pipe), a sender with
// nothing queued ahead of it writes its own frame at once, and the writer
// task takes over only what does not fit: a frame costs no hand-off to
// another task in the common case, and is never split between the two ways.
//
// Once a write fails nothing more is written: that frame's sender, every
// frame waiting behind it and every later send get the write's error. Once
// the outbox is closed (or dropped by its last copy) what was queued is
// still written, a later send is refused, and the writer task ends.
//
// Each link keeps its own framing and error texts. The HTTP tool-server
// transports send each message as a POST of its own and need no outbox.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/runtime/channel.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/time.hpp"

namespace qavo::jsonrpc {

// One message as the link frames it.
struct Frame {
  std::string bytes;
  bool end = false;  // the link's closing frame (a WebSocket close), after all before it
};

// Why the outbox refused a frame before any write of it.
enum class Refusal {
  Closed,  // the outbox was closed, or its writer task is gone
  Late,    // the sender's deadline passed first (the frame may still go out)
};

template <class E>
class Outbox {
 public:
  using Written = std::expected<void, E>;
  using Deadline = rt::Clock::time_point;

  struct Sink {
    // Writes one frame whole; on the writer task only.
    std::function<rt::Task<Written>(Frame)> write;
    // Optional: writes what the stream takes now without waiting, giving the
    // bytes written. Called under the outbox's lock: it must never wait.
    std::function<std::expected<std::size_t, E>(std::string_view)> write_now;
  };
  // The link's error for a refusal.
  using Refused = std::function<E(Refusal)>;

  // The outbox and its writer task, to be run where the sink may write.
  static std::pair<Outbox, rt::Task<void>> make(Sink sink, std::size_t capacity, Refused refused) {
    auto [tx, rx] = rt::channel<Item>(capacity);
    auto core = std::make_shared<Core>(std::move(sink), std::move(refused));
    auto writer = run(core, std::move(rx));
    return {Outbox(std::make_shared<Front>(std::move(core), std::move(tx))), std::move(writer)};
  }

  // Hands `frame` over without waiting: written at once when nothing is
  // queued ahead and the stream takes it, else queued when there is room.
  // Nullopt, the frame left with the caller, when the queue is full.
  std::optional<Written> offer(Frame& frame) const {
    Item item{std::move(frame), std::nullopt};
    auto step = front_->offer(item);
    if (!step) {
      frame = std::move(item.frame);
      return std::nullopt;
    }
    return std::move(step->outcome);
  }

  // The same, waiting for room until `deadline`: the frame is the writer's
  // once this completes without an error. (Build the frame before the
  // co_await expression: g++ 12 destroys a braced temporary inside one
  // twice.)
  rt::Task<Written> queue(Frame frame, Deadline deadline) const {
    return queue(front_, std::move(frame), deadline);
  }

  // Completes once the frame is written (with the write's outcome) or the
  // deadline passed.
  rt::Task<Written> send(Frame frame, Deadline deadline = Deadline::max()) const {
    return send(front_, std::move(frame), deadline);
  }

  // Hands the frame over if it can without waiting; false when refused.
  bool post(Frame frame) const {
    auto step = offer(frame);
    return step && step->has_value();
  }

  // Takes no more frames; the queued ones are still written.
  void close() const { front_->close(); }

  // Frames handed over and not yet written, those waiting for room included.
  std::size_t queued() const {
    std::lock_guard lock(front_->core->mu);
    return front_->core->queued;
  }

 private:
  struct Item {
    Frame frame;
    std::optional<rt::OneshotSender<Written>> done;  // told once the frame is written, when someone waits
  };

  // What the writer task and the senders share.
  struct Core {
    Core(Sink s, Refused r) : sink(std::move(s)), refused(std::move(r)) {}
    Sink sink;
    Refused refused;
    std::mutex mu;  // held over a write that never waits, never across co_await
    // Frames the writer task holds or is about to, not yet written: while
    // any, the stream is the writer task's.
    std::size_t queued = 0;
    bool closed = false;
    std::optional<E> failure;  // the first write that failed: nothing more goes out

    // The error of a frame the link can no longer take.
    E gone() {
      std::lock_guard lock(mu);
      return failure ? *failure : refused(Refusal::Closed);
    }
  };

  struct Step {
    Written outcome;
    bool queued = false;  // with the writer task, not yet written
  };

  // The senders' side: the queue's sending end, shared by the copies of an
  // Outbox, so that the writer task ends once the last copy goes.
  struct Front {
    Front(std::shared_ptr<Core> c, rt::Sender<Item> q) : core(std::move(c)), queue(std::move(q)) {}
    std::shared_ptr<Core> core;
    std::optional<rt::Sender<Item>> queue;  // under core->mu; reset at close

    void close() {
      std::optional<rt::Sender<Item>> dropped;  // released after the lock
      std::lock_guard lock(core->mu);
      core->closed = true;
      dropped.swap(queue);
    }

    // The step that never waits; nullopt when the queue is full (`item`
    // left as it was).
    std::optional<Step> offer(Item& item) {
      std::lock_guard lock(core->mu);
      if (core->failure) return Step{std::unexpected(*core->failure)};
      if (core->closed || !queue) return Step{std::unexpected(core->refused(Refusal::Closed))};
      if (core->queued == 0 && core->sink.write_now) {
        auto n = core->sink.write_now(item.frame.bytes);
        if (!n) {
          core->failure = n.error();
          return Step{std::unexpected(std::move(n).error())};
        }
        if (*n == item.frame.bytes.size()) return Step{Written{}};
        // The stream is full: the rest goes next, through the writer task,
        // whose queue is empty (nothing is counted), so it has room.
        item.frame.bytes.erase(0, *n);
      }
      auto pushed = queue->try_send(std::move(item));
      if (!pushed) {
        const bool full = pushed.error().reason == rt::TrySendError<Item>::Reason::Full;
        item = std::move(pushed.error().value);
        if (full) return std::nullopt;
        // The writer task is gone: after part of a frame, nothing more may
        // follow it on the stream.
        core->closed = true;
        return Step{std::unexpected(core->refused(Refusal::Closed))};
      }
      ++core->queued;
      return Step{Written{}, true};
    }

    // Counts `item` as queued and hands out the queue's sending end; the
    // refusal instead when the link takes no more.
    std::expected<rt::Sender<Item>, E> reserve() {
      std::lock_guard lock(core->mu);
      if (core->failure) return std::unexpected(*core->failure);
      if (core->closed || !queue) return std::unexpected(core->refused(Refusal::Closed));
      // Counted before it is queued, so that the writer task's count never
      // passes below it.
      ++core->queued;
      return *queue;
    }

    void unreserve() {
      std::lock_guard lock(core->mu);
      --core->queued;
    }
  };

  // `task`'s value, or nullopt once `deadline` passed first.
  template <class T>
  static rt::Task<std::optional<T>> by(Deadline deadline, rt::Task<T> task) {
    // In place: T may be an optional itself, whose nullopt is a value here.
    if (deadline == Deadline::max()) co_return std::optional<T>(std::in_place, co_await std::move(task));
    const auto left = std::max(rt::Clock::duration::zero(), deadline - rt::Clock::now());
    auto in_time = co_await rt::timeout(left, std::move(task));
    if (!in_time) co_return std::nullopt;
    co_return std::optional<T>(std::in_place, std::move(*in_time));
  }

  // Queues `item` once there is room, until `deadline`. The place reserve()
  // counted is given back however the wait ends without the frame queued,
  // the sender's cancellation included.
  static rt::Task<Written> wait_for_room(std::shared_ptr<Front> front, Item item, Deadline deadline) {
    auto sender = front->reserve();
    if (!sender) co_return std::unexpected(std::move(sender).error());
    struct Reserved {
      Front& front;
      bool queued = false;
      ~Reserved() {
        if (!queued) front.unreserve();
      }
    } reserved{*front};
    auto sent = co_await by(deadline, sender->send(std::move(item)));
    if (!sent) co_return std::unexpected(front->core->refused(Refusal::Late));
    if (!sent->has_value()) co_return std::unexpected(front->core->gone());
    reserved.queued = true;
    co_return Written{};
  }

  static rt::Task<Written> queue(std::shared_ptr<Front> front, Frame frame, Deadline deadline) {
    Item item{std::move(frame), std::nullopt};
    std::optional<Step> step = front->offer(item);
    if (step) co_return std::move(step->outcome);
    co_return co_await wait_for_room(std::move(front), std::move(item), deadline);
  }

  static rt::Task<Written> send(std::shared_ptr<Front> front, Frame frame, Deadline deadline) {
    auto [done, written] = rt::oneshot<Written>();
    Item item{std::move(frame), std::move(done)};
    std::optional<Step> step = front->offer(item);
    if (step && !step->queued) co_return std::move(step->outcome);
    if (!step) {
      Written queued = co_await wait_for_room(front, std::move(item), deadline);
      if (!queued) co_return queued;
    }
    auto outcome = co_await by(deadline, written.recv());
    if (!outcome) co_return std::unexpected(front->core->refused(Refusal::Late));
    if (!*outcome) co_return std::unexpected(front->core->gone());  // the writer task ended first
    co_return std::move(**outcome);
  }

  static rt::Task<void> run(std::shared_ptr<Core> core, rt::Receiver<Item> queue) {
    std::optional<E> failed;
    while (auto item = co_await queue.recv()) {
      Written written = co_await core->sink.write(std::move(item->frame));
      {
        std::lock_guard lock(core->mu);
        --core->queued;
        if (!written) core->failure = written.error();
      }
      if (!written) failed = written.error();
      if (item->done) (void)item->done->send(std::move(written));  // a sender that has gone is ignored
      if (failed) break;
    }
    if (!failed) co_return;
    // The senders still waiting for room get their frames back, and those
    // queued the failure.
    queue.close();
    for (auto rest = queue.try_recv(); rest; rest = queue.try_recv()) {
      {
        std::lock_guard lock(core->mu);
        --core->queued;
      }
      if (rest->done) (void)rest->done->send(std::unexpected(*failed));
    }
  }

  explicit Outbox(std::shared_ptr<Front> front) : front_(std::move(front)) {}
  std::shared_ptr<Front> front_;
};

}  // namespace qavo::jsonrpc

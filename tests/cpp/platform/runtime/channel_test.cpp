/*
 * Drives the bounded and unbounded channels from both ends: order, back pressure, and what one
 * side sees once the other is closed or destroyed. Waiting is shown by joining a spawned task for
 * a short time and finding it unfinished; the test then does the one thing that should release it
 * and joins again under a long bound. Ends are destroyed by moving them into a local or a
 * coroutine, since the channel closes with its last sender and refuses sends once its receiver is
 * gone. The last two tests receive from a plain thread instead of a coroutine.
 */
#include "platform/runtime/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "helpers.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/time.hpp"

namespace qavo::rt {
namespace {

using testing::bounded;
using testing::kPendingFor;
using testing::run;

TEST(Channel, DeliversInOrderAndClosesAfterTheLastSenderIsGone) {
  run([]() -> Task<void> {
    auto [tx, rx] = channel<int>(2);
    auto tx2 = tx;  // a copy is one more sender
    co_await tx.send(1);
    co_await tx2.send(2);
    // 1 and 2 already fill both slots, so this send cannot finish until the first recv below makes
    // room.
    auto sending = spawn([](Sender<int> s) -> Task<void> { co_await s.send(3); }(tx2));
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_EQ(co_await rx.recv(), 2);
    EXPECT_EQ(co_await rx.recv(), 3);
    EXPECT_TRUE((co_await sending.join()).has_value());
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);  // tx2 still holds it open
    co_await tx2.send(4);
    EXPECT_EQ(co_await rx.recv(), 4);
    { auto gone = std::move(tx2); }
    // recv gives nullopt only when the queue is empty and no sender is left; try_recv tells the
    // two states apart as Empty and Closed.
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
  }());
}

TEST(Channel, LastSenderDroppedWhileTheReceiverWaits) {
  run([]() -> Task<void> {
    auto [tx, rx] = channel<std::string>(4);
    auto receiver = spawn([](Receiver<std::string> r) -> Task<std::optional<std::string>> {
      co_return co_await r.recv();
    }(std::move(rx)));
    auto early = co_await timeout(kPendingFor, receiver.join());
    EXPECT_FALSE(early.has_value()) << "recv returned before anything was sent";
    { auto gone = std::move(tx); }
    auto r = co_await bounded(receiver.join());
    CO_ASSERT(r.has_value());
    // The outer value is the join, the inner one what recv gave: nullopt, because the channel
    // closed with nothing queued.
    EXPECT_EQ(*r, std::nullopt);
  }());
}

TEST(Channel, ReceiverDroppedWhileASenderWaitsOnAFullChannel) {
  run([]() -> Task<void> {
    auto [tx, rx] = channel<std::string>(1);
    // Fills the only slot. The next try_send must then fail at once and hand its value back, where
    // send would wait.
    EXPECT_TRUE(tx.try_send("first").has_value());
    auto full = tx.try_send("refused");
    EXPECT_FALSE(full.has_value());
    EXPECT_EQ(full.error().reason, TrySendError<std::string>::Reason::Full);
    EXPECT_EQ(full.error().value, "refused");

    auto sender = spawn([](Sender<std::string> s) -> Task<std::expected<void, SendError<std::string>>> {
      co_return co_await s.send("waiting");
    }(tx));
    auto early = co_await timeout(kPendingFor, sender.join());
    EXPECT_FALSE(early.has_value()) << "send on a full channel did not wait";
    { auto gone = std::move(rx); }
    auto r = co_await bounded(sender.join());
    // The join must succeed while the send inside it fails: a dropped receiver refuses the waiting
    // send, it does not abort the task.
    CO_ASSERT(r.has_value() && !r->has_value());
    EXPECT_EQ(r->error().value, "waiting");  // the value comes back
    auto after = tx.try_send("late");
    EXPECT_EQ(after.error().reason, TrySendError<std::string>::Reason::Closed);
  }());
}

TEST(Channel, BackPressureReleasesOneWaitingSenderPerReceivedValue) {
  run([]() -> Task<void> {
    auto [tx, rx] = channel<int>(1);
    co_await tx.send(0);
    auto a = spawn([](Sender<int> s) -> Task<void> { co_await s.send(1); }(tx));
    auto early = co_await timeout(kPendingFor, a.join());
    EXPECT_FALSE(early.has_value());
    EXPECT_EQ(co_await rx.recv(), 0);
    // Joined before the 1 is received: a waiting send ends once its value has a slot, not once
    // somebody has taken it.
    EXPECT_TRUE((co_await bounded(a.join())).has_value());
    EXPECT_EQ(co_await rx.recv(), 1);
  }());
}

TEST(Channel, CloseRefusesSendsButKeepsWhatIsQueued) {
  run([]() -> Task<void> {
    auto [tx, rx] = channel<int>(4);
    co_await tx.send(1);
    co_await tx.send(2);
    rx.close();
    // Two of the four slots are still free, so this refusal comes from the close and not from a
    // full queue.
    auto refused = co_await tx.send(3);
    CO_ASSERT(!refused.has_value());
    EXPECT_EQ(refused.error().value, 3);
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_EQ(rx.try_recv().value(), 2);
    // The end is reported although tx still exists: after close, an empty queue is enough.
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  }());
}

TEST(Channel, CapacityZeroIsRefused) { EXPECT_THROW(channel<int>(0), std::invalid_argument); }

TEST(UnboundedChannel, SendsNeverWaitAndFailOnceTheReceiverIsGone) {
  auto [tx, rx] = unbounded_channel<int>();
  // send is a plain call here, with no co_await, so it works outside a coroutine and while nobody
  // receives.
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.send(i).has_value());
  auto sum = run([](Receiver<int> r) -> Task<long> {
    long s = 0;
    for (int i = 0; i < 10000; ++i) s += *co_await r.recv();
    EXPECT_EQ(r.try_recv().error(), TryRecvError::Empty);
    co_return s;
  }(std::move(rx)));
  // The sum of 0 to 9999 is 49995000; a lost or doubled value other than 0 would change it.
  EXPECT_EQ(sum, 10000L * 9999 / 2);
  auto refused = tx.send(7);  // the receiver was destroyed with the coroutine
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().value, 7);
}

TEST(Channel, ManyProducersKeepTheirOwnOrderThroughASmallBuffer) {
  constexpr int kProducers = 8;
  constexpr int kEach = 2000;
  auto [tx, rx] = channel<std::pair<int, int>>(4);
  std::vector<JoinHandle<void>> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Eight producers share four slots, so they keep running into a full channel. Each holds its
    // own copy of the sender, and the loop below ends only when the last copy is gone, which is
    // why the original is dropped first.
    producers.push_back(spawn([](Sender<std::pair<int, int>> s, int id) -> Task<void> {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE((co_await s.send({id, i})).has_value());
    }(tx, p)));
  }
  { auto gone = std::move(tx); }
  auto next = run([](Receiver<std::pair<int, int>> r) -> Task<std::vector<int>> {
    std::vector<int> expected(kProducers, 0);
    while (auto v = co_await r.recv()) {
      // Producers may interleave freely, but the numbers of each one must rise by one. If producer
      // 3 has sent 0 and 1, expected[3] is 2, and a lost, repeated or swapped value fails here.
      EXPECT_EQ(v->second, expected[v->first]) << "producer " << v->first;
      expected[v->first] = v->second + 1;
    }
    co_return expected;
  }(std::move(rx)));
  // Catches values lost at the very end, which the check in the loop cannot see: each producer
  // must have got to 2000.
  EXPECT_EQ(next, std::vector<int>(kProducers, kEach));
}

// A thread outside the runtime receives by serving it: the task that sends
// (spaced by timers, held back by a full channel) runs while it waits, and
// so does a wake from a plain thread; the end comes as an empty value.
TEST(Channel, RecvBlockingServesTheRuntimeUntilAValueOrTheEnd) {
  {
    auto [tx, rx] = channel<int>(1);
    auto sending = spawn([](Sender<int> s) -> Task<void> {
      for (int i = 1; i <= 5; ++i) {
        co_await sleep(std::chrono::milliseconds(1));
        co_await s.send(i);
      }
    }(std::move(tx)));
    std::vector<int> got;
    // Two layers: an empty outer value means the wait was given up, an empty inner one that the
    // channel has ended. No poll is passed, so the loop is left through the inner check once the
    // task and its sender are gone.
    while (auto v = rx.recv_blocking()) {
      if (!*v) break;
      got.push_back(**v);
    }
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
    block_on(sending.join());
  }
  auto [tx, rx] = unbounded_channel<std::string>();
  // The thread owns the only sender. Once it is joined that sender is gone, so the second
  // recv_blocking finds the end instead of waiting.
  std::thread plain([tx = std::move(tx)] {
    std::this_thread::sleep_for(kPendingFor);
    (void)tx.send("from a plain thread");
  });
  auto v = rx.recv_blocking();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "from a plain thread");
  plain.join();
  auto end = rx.recv_blocking();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

// A poll that gives up ends the wait with nothing taken: a value sent
// afterwards is still there for the next receive. A worker must not wait.
TEST(Channel, RecvBlockingGivesUpWithThePollAndRefusesWorkers) {
  auto [tx, rx] = channel<int>(1);
  std::atomic<int> asked{0};
  // The callback answers false twice and true the third time, which ends the wait. The count is
  // checked afterwards, so it must not be asked again once it has said so.
  WaitPoll poll{std::chrono::milliseconds(1), std::chrono::milliseconds(1), [&] { return ++asked == 3; }};
  EXPECT_FALSE(rx.recv_blocking(poll).has_value());
  EXPECT_EQ(asked.load(), 3);
  ASSERT_TRUE(tx.try_send(7).has_value());
  EXPECT_EQ(rx.try_recv().value(), 7);
  // block_on runs this coroutine on a worker, where recv_blocking must throw instead of waiting;
  // the exception travels back through block_on to the test thread. The reference to rx stays
  // valid because block_on does not return before the task ends.
  EXPECT_THROW(block_on([](const Receiver<int>& r) -> Task<void> {
                 (void)r.recv_blocking();
                 co_return;
               }(rx)),
               BlockOnWorkerError);
}

}  // namespace
}  // namespace qavo::rt

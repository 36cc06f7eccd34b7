#include "platform/runtime/channel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers.hpp"
#include "platform/runtime/spawn.hpp"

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
    EXPECT_EQ(*r, std::nullopt);
  }());
}

TEST(Channel, ReceiverDroppedWhileASenderWaitsOnAFullChannel) {
  run([]() -> Task<void> {
    auto [tx, rx] = channel<std::string>(1);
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
    auto refused = co_await tx.send(3);
    CO_ASSERT(!refused.has_value());
    EXPECT_EQ(refused.error().value, 3);
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_EQ(rx.try_recv().value(), 2);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  }());
}

TEST(Channel, CapacityZeroIsRefused) { EXPECT_THROW(channel<int>(0), std::invalid_argument); }

TEST(UnboundedChannel, SendsNeverWaitAndFailOnceTheReceiverIsGone) {
  auto [tx, rx] = unbounded_channel<int>();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.send(i).has_value());
  auto sum = run([](Receiver<int> r) -> Task<long> {
    long s = 0;
    for (int i = 0; i < 10000; ++i) s += *co_await r.recv();
    EXPECT_EQ(r.try_recv().error(), TryRecvError::Empty);
    co_return s;
  }(std::move(rx)));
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
    producers.push_back(spawn([](Sender<std::pair<int, int>> s, int id) -> Task<void> {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE((co_await s.send({id, i})).has_value());
    }(tx, p)));
  }
  { auto gone = std::move(tx); }
  auto next = run([](Receiver<std::pair<int, int>> r) -> Task<std::vector<int>> {
    std::vector<int> expected(kProducers, 0);
    while (auto v = co_await r.recv()) {
      EXPECT_EQ(v->second, expected[v->first]) << "producer " << v->first;
      expected[v->first] = v->second + 1;
    }
    co_return expected;
  }(std::move(rx)));
  EXPECT_EQ(next, std::vector<int>(kProducers, kEach));
}

}  // namespace
}  // namespace qavo::rt

/*
 * Checks the broadcast channel from both ends: a sent value reaches the receivers subscribed at
 * that moment, and one that falls behind by more than the capacity gets a Lagged count before the
 * oldest value still kept. Ends are moved into coroutines, or into a block-local named gone,
 * because destroying them is what lowers the receiver count or closes the channel. The
 * parameterised cases fill the channel first and drain it afterwards; the other tests mix early,
 * late, waiting and slow receivers.
 */
#include "platform/runtime/broadcast.hpp"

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

// In each case missed is sent minus capacity, or 0 if that is negative: 10 sent into 4 slots loses
// 6.
struct LagCase {
  std::size_t capacity;
  int sent;
  std::uint64_t missed;  // 0: no lag reported
};

class BroadcastLag : public ::testing::TestWithParam<LagCase> {};

TEST_P(BroadcastLag, ReportsHowManyWereMissedThenGoesOnWithTheOldestKept) {
  auto [capacity, sent, missed] = GetParam();
  auto [tx, rx] = broadcast<int>(capacity);
  // Nothing is received during this loop, so values pile up. send returns the number of receivers,
  // and stays at 1 while old values are being pushed out.
  for (int i = 0; i < sent; ++i) ASSERT_EQ(tx.send(i), 1u);
  // The sender is destroyed before the first recv, so the loop ends with closed instead of waiting
  // for more; what was kept still comes first.
  auto got = run([](BroadcastReceiver<int> r, BroadcastSender<int> s) -> Task<std::vector<std::string>> {
    { auto gone = std::move(s); }
    std::vector<std::string> out;
    for (;;) {
      auto v = co_await r.recv();
      if (v) {
        out.push_back(std::to_string(*v));
      } else if (auto* lag = std::get_if<Lagged>(&v.error())) {
        out.push_back("lagged " + std::to_string(lag->missed));
      } else {
        out.push_back("closed");
        break;
      }
    }
    co_return out;
  }(std::move(rx), std::move(tx)));

  std::vector<std::string> want;
  if (missed) want.push_back("lagged " + std::to_string(missed));
  // Each value is its own send index, so the first one kept equals missed: LagCase{4, 10, 6} wants
  // "lagged 6", then 6 to 9, then "closed".
  for (int i = static_cast<int>(missed); i < sent; ++i) want.push_back(std::to_string(i));
  want.push_back("closed");
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Cases, BroadcastLag,
                         ::testing::Values(LagCase{4, 0, 0}, LagCase{4, 4, 0}, LagCase{4, 5, 1},
                                           LagCase{4, 10, 6}, LagCase{1, 3, 2}, LagCase{256, 300, 44},
                                           LagCase{6, 6, 0}, LagCase{6, 13, 7}));

TEST(Broadcast, EachReceiverGetsItsOwnCopyOfWhatWasSentAfterItSubscribed) {
  auto [tx, first] = broadcast<std::string>(8);
  EXPECT_EQ(tx.send("a"), 1u);
  auto second = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_EQ(tx.send("b"), 2u);
  EXPECT_EQ(first.try_recv().value(), "a");
  EXPECT_EQ(first.try_recv().value(), "b");
  EXPECT_EQ(second.try_recv().value(), "b");
  EXPECT_TRUE(std::holds_alternative<Empty>(second.try_recv().error()));
  { auto gone = std::move(first); }
  { auto gone = std::move(second); }
  EXPECT_EQ(tx.send("nobody"), 0u);
  auto late = tx.subscribe();
  EXPECT_TRUE(std::holds_alternative<Empty>(late.try_recv().error()))
      << "a dropped value reached a later receiver";
}

TEST(Broadcast, OneSendWakesEveryWaitingReceiverAndTheLastSenderClosesThem) {
  run([]() -> Task<void> {
    auto [tx, rx] = broadcast<int>(4);
    auto listen = [](BroadcastReceiver<int> r) -> Task<std::vector<int>> {
      std::vector<int> out;
      for (;;) {
        auto v = co_await r.recv();
        if (!v) {
          EXPECT_TRUE(std::holds_alternative<Closed>(v.error()));
          co_return out;
        }
        out.push_back(*v);
      }
    };
    auto a = spawn(listen(std::move(rx)));
    auto b = spawn(listen(tx.subscribe()));
    // Giving up on the join must leave the task running: a is joined again below and must then
    // hold both values.
    auto early = co_await timeout(kPendingFor, a.join());
    EXPECT_FALSE(early.has_value());
    EXPECT_EQ(tx.send(7), 2u);
    auto tx2 = tx;
    { auto gone = std::move(tx); }
    EXPECT_EQ(tx2.send(8), 2u);  // still open through the copy
    { auto gone = std::move(tx2); }
    const std::vector<int> want{7, 8};
    auto got_a = co_await bounded(a.join());
    auto got_b = co_await bounded(b.join());
    EXPECT_EQ(got_a.value(), want);
    EXPECT_EQ(got_b.value(), want);
  }());
}

TEST(Broadcast, ASlowReceiverDoesNotHoldUpTheSenderOrTheOthers) {
  run([]() -> Task<void> {
    auto [tx, slow] = broadcast<int>(2);
    auto fast = tx.subscribe();
    // fast takes each value before the next is sent and never lags. slow takes none: with 2 slots
    // only 3 and 4 remain, so 0, 1 and 2 are counted as missed.
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(tx.send(i), 2u);
      EXPECT_EQ(*co_await fast.recv(), i);
    }
    auto r = co_await slow.recv();
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(std::get<Lagged>(r.error()).missed, 3u);
    EXPECT_EQ(*co_await slow.recv(), 3);
    EXPECT_EQ(*co_await slow.recv(), 4);
  }());
}

}  // namespace
}  // namespace qavo::rt

/*
 * Checks a channel that carries a single value: a waiting receive ends when the value is sent or
 * the sender is destroyed, and a send fails once the receiver is gone. The first two tests move
 * the receiver into a spawned task and let a join time out, proving the receive is pending before
 * they touch the sender. The last two need no coroutine, since neither send nor try_recv is
 * awaited.
 */
#include "platform/runtime/oneshot.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "helpers.hpp"
#include "platform/runtime/spawn.hpp"

namespace qavo::rt {
namespace {

using testing::bounded;
using testing::kPendingFor;
using testing::run;

TEST(Oneshot, AWaitingReceiverGetsTheValue) {
  run([]() -> Task<void> {
    auto [tx, rx] = oneshot<std::unique_ptr<std::string>>();
    auto receiver = spawn([](OneshotReceiver<std::unique_ptr<std::string>> r) -> Task<std::string> {
      auto v = co_await r.recv();
      // The first star opens the optional, the second the unique_ptr inside it.
      co_return v ? **v : "none";
    }(std::move(rx)));
    auto early = co_await timeout(kPendingFor, receiver.join());
    EXPECT_FALSE(early.has_value());
    EXPECT_TRUE(tx.send(std::make_unique<std::string>("reply")).has_value());
    EXPECT_EQ((co_await bounded(receiver.join())).value(), "reply");
    EXPECT_THROW(tx.send(nullptr), std::logic_error);
  }());
}

TEST(Oneshot, SenderDroppedWithoutSendingWhileTheReceiverWaits) {
  run([]() -> Task<void> {
    auto [tx, rx] = oneshot<int>();
    auto receiver = spawn([](OneshotReceiver<int> r) -> Task<std::optional<int>> {
      co_return co_await r.recv();
    }(std::move(rx)));
    auto early = co_await timeout(kPendingFor, receiver.join());
    EXPECT_FALSE(early.has_value());
    { auto gone = std::move(tx); }
    EXPECT_EQ((co_await bounded(receiver.join())).value(), std::nullopt);
  }());
}

TEST(Oneshot, SendToAGoneReceiverGivesTheValueBack) {
  auto [tx, rx] = oneshot<std::string>();
  { auto gone = std::move(rx); }
  auto r = tx.send("unheard");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().value, "unheard");
}

TEST(Oneshot, TryRecvTellsEmptyFromClosed) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
  ASSERT_TRUE(tx.send(5).has_value());
  EXPECT_EQ(rx.try_recv().value(), 5);
  // Taking the 5 used the channel up, so an empty slot now reads as Closed, not Empty.
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

}  // namespace
}  // namespace qavo::rt

// Where a run's events go: the tap first, then the channel while its
// receiver listens. A full channel holds the send until there is room; a
// receiver that is gone fails the send unless a tap keeps the books.
#include "protocol/event_sender.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/spawn.hpp"

namespace qavo::protocol {
namespace {

using namespace std::chrono_literals;

// An upper limit, not an expected duration: a send that never finishes becomes a test failure and
// does not hang the test program.
constexpr auto kBound = 20s;

AgentEvent text(std::string t) { return AgentEvent{AgentEvent::TextDelta{std::move(t)}}; }

// The pointer from get is used at once, so the event must hold a TextDelta, as those made by
// text() do.
std::string text_of(const AgentEvent& e) { return e.get<AgentEvent::TextDelta>()->text; }

class RecordingTap final : public EventTap {
 public:
  rt::Task<void> on_event(const AgentEvent& event) override {
    seen.push_back(text_of(event));
    co_return;
  }
  std::vector<std::string> seen;
};

// Drives a task to its end on the calling thread and returns its result. Running out of time
// throws, which gtest reports as a failure of the test.
template <class T>
T run(rt::Task<T> task) {
  auto r = rt::block_on(rt::timeout(kBound, std::move(task)));
  if (!r) throw std::runtime_error("the send did not finish within the bound");
  return std::move(*r);
}

// A send in a task of its own.
rt::Task<bool> send_later(EventSender sender, std::string t) {
  AgentEvent event = text(std::move(t));
  co_return co_await sender.send(std::move(event));
}

struct Case {
  const char* name;
  bool tap;
  bool channel;
  bool receiver_gone;
  bool sent;  // what the send says
};

TEST(EventSender, SaysWhetherTheEventWasTaken) {
  const Case cases[] = {
      {"channel with room", false, true, false, true},
      {"channel whose receiver is gone", false, true, true, false},
      {"tap and channel with room", true, true, false, true},
      {"tap and channel whose receiver is gone", true, true, true, true},
      {"tap alone", true, false, false, true},
  };
  // Each case needs a tap or a channel, because without a tap the channel is dereferenced to build
  // the sender. The receiver sits in an optional so that reset can destroy it before the send.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = rt::channel<AgentEvent>(4);
    std::optional<rt::Receiver<AgentEvent>> receiver(std::move(rx));
    if (c.receiver_gone) receiver.reset();
    auto tap = c.tap ? std::make_shared<RecordingTap>() : nullptr;
    std::optional<rt::Sender<AgentEvent>> channel;
    if (c.channel) channel.emplace(std::move(tx));
    const EventSender sender =
        c.tap ? EventSender(tap, std::move(channel)) : EventSender(std::move(*channel));

    EXPECT_EQ(run(sender.send(text("one"))), c.sent);
    if (tap) {
      EXPECT_EQ(tap->seen, std::vector<std::string>{"one"});
    }
    // With a tap alone the sender never gets the channel, so there is nothing to receive.
    if (receiver && c.channel) {
      auto got = receiver->try_recv();
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(text_of(*got), "one");
    }
  }
}

TEST(EventSender, AFullChannelHoldsTheSendUntilThereIsRoom) {
  // Room for one event: "first" fills it, and the next send has to wait.
  auto [tx, rx] = rt::channel<AgentEvent>(1);
  auto tap = std::make_shared<RecordingTap>();
  const EventSender sender(tap, std::move(tx));
  EXPECT_TRUE(run(sender.send(text("first"))));

  // The second send waits until the receiver takes the first.
  auto second = rt::spawn(send_later(sender, "second"));
  // The receiver is passed as a parameter, so the coroutine itself owns it. Taking "first" makes
  // the room that lets the waiting send deliver "second".
  const auto received = run([](rt::Receiver<AgentEvent> r) -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> texts;
    for (int i = 0; i < 2; ++i) {
      auto event = co_await r.recv();
      if (event) texts.push_back(text_of(*event));
    }
    co_return texts;
  }(std::move(rx)));
  EXPECT_EQ(received, (std::vector<std::string>{"first", "second"}));
  auto joined = run(second.join());
  ASSERT_TRUE(joined.has_value());
  EXPECT_TRUE(*joined);
  EXPECT_EQ(tap->seen, (std::vector<std::string>{"first", "second"}));
}

TEST(EventSender, AReceiverGoneWhileASendWaitsFailsItUnlessATapKeepsTheBooks) {
  for (const bool with_tap : {false, true}) {
    SCOPED_TRACE(with_tap ? "with a tap" : "without a tap");
    auto [tx, rx] = rt::channel<AgentEvent>(1);
    std::optional<rt::Receiver<AgentEvent>> receiver(std::move(rx));
    const EventSender sender =
        with_tap ? EventSender(std::make_shared<RecordingTap>(), std::move(tx)) : EventSender(std::move(tx));
    // Takes up the single place, so the spawned send cannot finish by finding room.
    EXPECT_TRUE(run(sender.send(text("fills the channel"))));
    auto waiting = rt::spawn(send_later(sender, "waits"));
    // The result does not depend on whether the spawned send has started by now: a receiver
    // already gone gives the same answers in the table test above.
    receiver.reset();
    auto joined = run(waiting.join());
    ASSERT_TRUE(joined.has_value());
    // With a tap the event counts as taken even though the channel lost its receiver, so the
    // expected result equals with_tap.
    EXPECT_EQ(*joined, with_tap);
  }
}

}  // namespace
}  // namespace qavo::protocol

// The JSON-RPC links' single writer (core/src/jsonrpc/outbox.hpp) over a fake
// stream: frames whole and in each sender's order however the senders and
// the two ways of writing meet, a failed write reaching every waiting
// sender, nothing written after close, the queue's bound, and a sender
// cancelled while it waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "jsonrpc/outbox.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/spawn.hpp"

namespace qavo::jsonrpc {
namespace {

using TextOutbox = Outbox<std::string>;
using Written = TextOutbox::Written;

constexpr auto kOutboxBound = std::chrono::seconds(20);

// A stream that records what reaches it. Writes through the writer task can
// be held at a gate, and fail from a chosen one on.
struct FakeStream {
  std::mutex mu;
  std::string bytes;                // under mu
  std::vector<std::string> frames;  // what the writer task wrote, under mu
  std::atomic<bool> in_write{false};
  std::atomic<bool> overlapped{false};  // a direct write met the writer task's
  std::atomic<int> writes{0};           // through the writer task
  std::atomic<int> fail_from{-1};       // that write and the later ones fail
  std::atomic<bool> held{false};
  std::shared_ptr<std::atomic<bool>> gate = std::make_shared<std::atomic<bool>>(true);

  std::string text() {
    std::lock_guard lock(mu);
    return bytes;
  }
};

// `direct`: the stream takes bytes without waiting, all of them, half or
// none in turn, so that frames are split between the two ways.
std::pair<TextOutbox, rt::Task<void>> outbox_on(std::shared_ptr<FakeStream> s, std::size_t capacity,
                                                bool direct) {
  TextOutbox::Sink sink;
  sink.write = [s](Frame frame) -> rt::Task<Written> {
    s->in_write = true;
    const int nth = s->writes++;
    s->held = !s->gate->load();
    while (!s->gate->load()) co_await rt::sleep(std::chrono::milliseconds(2));
    s->held = false;
    co_await rt::sleep(std::chrono::microseconds(50));  // others get to try meanwhile
    s->in_write = false;
    if (s->fail_from >= 0 && nth >= s->fail_from)
      co_return std::unexpected("write " + std::to_string(nth) + " failed");
    std::lock_guard lock(s->mu);
    s->bytes += frame.bytes;
    s->frames.push_back(frame.bytes);
    co_return Written{};
  };
  if (direct) {
    auto turn = std::make_shared<int>(0);
    sink.write_now = [s, turn](std::string_view bytes) -> std::expected<std::size_t, std::string> {
      if (s->in_write) s->overlapped = true;
      const int mine = (*turn)++ % 3;  // under the outbox's lock
      const std::size_t n = mine == 0 ? bytes.size() : mine == 1 ? bytes.size() / 2 : 0;
      std::lock_guard lock(s->mu);
      s->bytes.append(bytes.substr(0, n));
      return n;
    };
  }
  return TextOutbox::make(std::move(sink), capacity,
                          [](Refusal why) { return std::string(why == Refusal::Late ? "late" : "closed"); });
}

// Polls `done` with a bound, from a task.
rt::Task<bool> eventually(std::function<bool()> done) {
  const auto until = std::chrono::steady_clock::now() + kOutboxBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await rt::sleep(std::chrono::milliseconds(2));
  }
  co_return true;
}

std::string outcome_text(const Written& w) { return w ? "ok" : w.error(); }

// Runs a test's body within the bound: a sender that is never answered
// fails the test instead of holding it.
template <class T>
T bounded(rt::Task<T> body) {
  auto ended = rt::block_on(rt::timeout(kOutboxBound, std::move(body)));
  EXPECT_TRUE(ended) << "the body did not end within " << kOutboxBound.count() << " s";
  return ended ? std::move(*ended) : T{};
}

// The frames are built here, not in the callers' co_await expressions
// (g++ 12 destroys a braced temporary there twice).
rt::Task<std::string> send_text(TextOutbox box, std::string bytes,
                                TextOutbox::Deadline deadline = TextOutbox::Deadline::max()) {
  Frame frame{std::move(bytes)};
  co_return outcome_text(co_await box.send(std::move(frame), deadline));
}
rt::Task<std::string> queue_text(TextOutbox box, std::string bytes,
                                 TextOutbox::Deadline deadline = TextOutbox::Deadline::max()) {
  Frame frame{std::move(bytes)};
  co_return outcome_text(co_await box.queue(std::move(frame), deadline));
}

// Senders at once, each waiting for its own frames in turn (some for the
// write, some for the hand-over), over a small queue: every frame arrives
// whole, each sender's in its order, and the direct way never writes while
// the writer task holds the stream.
TEST(JsonRpcOutbox, FramesStayWholeAndInEachSendersOrder) {
  for (const bool direct : {false, true}) {
    auto stream = std::make_shared<FakeStream>();
    auto [outbox, writer] = outbox_on(stream, 3, direct);
    constexpr int kSenders = 4;
    constexpr int kFrames = 60;
    auto sender = [](TextOutbox box, int who) -> rt::Task<void> {
      for (int i = 0; i < kFrames; ++i) {
        std::string frame =
            std::to_string(who) + ":" + std::to_string(i) + ":" + std::string(i % 7, 'x') + ";";
        std::string sent;
        if (i % 2)
          sent = co_await send_text(box, std::move(frame));
        else
          sent = co_await queue_text(box, std::move(frame));
        EXPECT_EQ(sent, "ok");
      }
    };
    bounded([&]() -> rt::Task<bool> {
      auto writing = rt::spawn(std::move(writer));
      std::vector<rt::JoinHandle<void>> senders;
      for (int who = 0; who < kSenders; ++who) senders.push_back(rt::spawn(sender(outbox, who)));
      for (auto& s : senders) (void)co_await s.join();
      outbox.close();
      (void)co_await writing.join();  // ends once the queue is drained
      co_return true;
    }());
    EXPECT_FALSE(stream->overlapped) << "direct " << direct;
    std::vector<int> next(kSenders, 0);
    const std::string text = stream->text();
    std::size_t from = 0;
    int frames = 0;
    for (std::size_t end = text.find(';'); end != std::string::npos; end = text.find(';', from = end + 1)) {
      const std::string frame = text.substr(from, end - from);
      const auto colon = frame.find(':');
      const auto second = frame.find(':', colon + 1);
      ASSERT_NE(second, std::string::npos) << frame;
      const int who = std::stoi(frame.substr(0, colon));
      const int i = std::stoi(frame.substr(colon + 1, second - colon - 1));
      EXPECT_EQ(frame.substr(second + 1), std::string(i % 7, 'x')) << frame;
      EXPECT_EQ(i, next[who]++) << "sender " << who;
      ++frames;
    }
    EXPECT_EQ(frames, kSenders * kFrames) << "direct " << direct;
    EXPECT_EQ(from, text.size()) << "a frame's tail is missing";
  }
}

// A write that fails is the last: its sender, the senders queued behind it
// and those waiting for room get its error, later senders too, and nothing
// more reaches the stream.
TEST(JsonRpcOutbox, AFailedWriteReachesEveryWaitingSender) {
  auto stream = std::make_shared<FakeStream>();
  stream->gate->store(false);
  stream->fail_from = 0;
  auto [outbox, writer] = outbox_on(stream, 1, false);
  auto texts = bounded([&]() -> rt::Task<std::vector<std::string>> {
    auto writing = rt::spawn(std::move(writer));
    std::vector<rt::JoinHandle<std::string>> waiting;
    for (std::size_t i = 0; i < 4; ++i) {
      // One in the write, one queued, two waiting for room.
      waiting.push_back(rt::spawn(send_text(outbox, "m" + std::to_string(i) + "\n")));
      EXPECT_TRUE(co_await eventually([&] { return outbox.queued() == i + 1; }));
      if (i == 0) {
        EXPECT_TRUE(co_await eventually([&] { return stream->held.load(); }));
      }
    }
    stream->gate->store(true);
    std::vector<std::string> out;
    for (auto& w : waiting) out.push_back(*co_await w.join());
    out.push_back(co_await send_text(outbox, "later\n"));
    Frame again{"again\n"};
    auto offered = outbox.offer(again);
    out.push_back(offered ? outcome_text(*offered) : "full");
    (void)co_await writing.join();
    co_return out;
  }());
  EXPECT_EQ(texts, std::vector<std::string>(6, "write 0 failed"));
  EXPECT_EQ(stream->writes, 1);
  EXPECT_EQ(stream->text(), "");
  EXPECT_EQ(outbox.queued(), 0u);
}

// After close what was queued is still written, in order, and nothing else:
// a later frame is refused and the writer task ends.
TEST(JsonRpcOutbox, NothingIsWrittenAfterClose) {
  for (const bool direct : {false, true}) {
    auto stream = std::make_shared<FakeStream>();
    stream->gate->store(false);
    auto [outbox, writer] = outbox_on(stream, 8, direct);
    auto texts = bounded([&]() -> rt::Task<std::vector<std::string>> {
      auto writing = rt::spawn(std::move(writer));
      std::vector<std::string> out;
      for (const char* line : {"a\n", "b\n", "c\n"}) out.push_back(co_await queue_text(outbox, line));
      outbox.close();
      out.push_back(co_await send_text(outbox, "after\n"));
      out.push_back(outbox.post(Frame{"posted\n"}) ? "ok" : "refused");
      stream->gate->store(true);
      (void)co_await writing.join();
      co_return out;
    }());
    EXPECT_EQ(texts, (std::vector<std::string>{"ok", "ok", "ok", "closed", "refused"})) << direct;
    EXPECT_EQ(stream->text(), "a\nb\nc\n") << direct;
  }
}

// Past the bound a frame waits for room until its sender's deadline, or is
// refused at once where it must not wait; one that got in but is not written
// by the deadline is late too, and still goes out after the others.
TEST(JsonRpcOutbox, TheQueuesBoundHoldsSendersUntilTheirDeadline) {
  auto stream = std::make_shared<FakeStream>();
  stream->gate->store(false);
  auto [outbox, writer] = outbox_on(stream, 2, false);
  auto texts = bounded([&]() -> rt::Task<std::vector<std::string>> {
    auto writing = rt::spawn(std::move(writer));
    const auto soon = [] { return rt::Clock::now() + std::chrono::milliseconds(50); };
    std::vector<std::string> out;
    out.push_back(co_await send_text(outbox, "one\n", soon()));  // written late
    EXPECT_TRUE(co_await eventually([&] { return stream->held.load(); }));
    for (const char* line : {"two\n", "three\n"}) out.push_back(co_await queue_text(outbox, line, soon()));
    Frame four{"four\n"};
    out.push_back(outbox.offer(four) ? "taken" : "full");
    out.push_back(four.bytes);  // left with the caller
    out.push_back(outbox.post(Frame{"five\n"}) ? "ok" : "refused");
    out.push_back(co_await queue_text(outbox, "six\n", soon()));
    out.push_back(co_await send_text(outbox, "seven\n", soon()));
    out.push_back(std::to_string(outbox.queued()));
    stream->gate->store(true);
    out.push_back(co_await send_text(outbox, "eight\n"));
    outbox.close();
    (void)co_await writing.join();
    co_return out;
  }());
  EXPECT_EQ(texts, (std::vector<std::string>{"late", "ok", "ok", "full", "four\n", "refused", "late", "late",
                                             "3", "ok"}));
  EXPECT_EQ(stream->text(), "one\ntwo\nthree\neight\n");
}

// A sender cancelled while it waits for room gives its place back: the
// count falls, nothing of its frame is written, and once the queue drains
// the way straight to the stream is open again.
TEST(JsonRpcOutbox, ASenderCancelledWaitingForRoomTakesNoPlace) {
  auto stream = std::make_shared<FakeStream>();
  stream->gate->store(false);
  auto [outbox, writer] = outbox_on(stream, 1, true);
  auto texts = bounded([&]() -> rt::Task<std::vector<std::string>> {
    auto writing = rt::spawn(std::move(writer));
    std::vector<std::string> out;
    out.push_back(co_await queue_text(outbox, "one\n"));  // written straight away
    out.push_back(co_await queue_text(outbox, "two\n"));  // the stream takes half: the rest held in the write
    EXPECT_TRUE(co_await eventually([&] { return stream->held.load(); }));
    out.push_back(co_await queue_text(outbox, "three\n"));  // queued
    rt::CancellationToken token;
    auto waiting = rt::spawn(rt::with_cancel(token, queue_text(outbox, "four\n")));
    EXPECT_TRUE(co_await eventually([&] { return outbox.queued() == 3; }));
    token.cancel();
    auto cancelled = co_await waiting.join();
    out.push_back(cancelled && !*cancelled ? "cancelled" : "went on");
    out.push_back(std::to_string(outbox.queued()));
    stream->gate->store(true);
    EXPECT_TRUE(co_await eventually([&] { return outbox.queued() == 0; }));
    out.push_back(co_await send_text(outbox, "five\n"));
    outbox.close();
    (void)co_await writing.join();
    co_return out;
  }());
  EXPECT_EQ(texts, (std::vector<std::string>{"ok", "ok", "ok", "cancelled", "2", "ok"}));
  EXPECT_EQ(stream->text(), "one\ntwo\nthree\nfive\n");
}

}  // namespace
}  // namespace qavo::jsonrpc

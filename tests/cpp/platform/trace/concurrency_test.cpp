// Logging, span records and capture changes from several threads at once;
// meant to be run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/trace/capture.hpp"
#include "platform/trace/log.hpp"
#include "platform/trace/span.hpp"

namespace qavo::trace {
namespace {

TEST(Concurrency, EveryRecordArrivesWholeAndInOrderPerThread) {
  constexpr int kThreads = 8, kEach = 300;
  ::testing::internal::CaptureStderr();
  init_stderr(Level::Warn);
  CaptureSink capture;
  Span shared("shared", {{"last", FieldType::U64}});

  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &shared, &running] {
      Span own("thread", {{"index", t}});
      auto entered = own.enter();
      for (int i = 0; i < kEach; ++i) {
        if (i % 10 == 0) {
          warn("tick", {{"thread", t}, {"i", i}});
        } else {
          info("tick", {{"thread", t}, {"i", i}});
        }
        shared.record("last", i);
        if (i % 100 == 0) own.event("hundred");
      }
      running.fetch_sub(1);
    });
  }
  // Meanwhile captures come and go, and the output level is read, so the
  // dispatcher changes under the writers' feet.
  while (running.load() > 0) {
    CaptureSink transient;
    info("transient", {});
    (void)level();
  }
  for (auto& th : threads) th.join();
  set_level(Level::Off);
  const std::string err = ::testing::internal::GetCapturedStderr();

  std::map<std::int64_t, std::int64_t> next;  // thread -> next expected i
  std::map<std::uint64_t, int> span_of_thread_records;
  int hundreds = 0;
  for (const auto& r : capture.records()) {
    if (r.message == "transient") continue;
    if (r.message == "hundred") {
      ++hundreds;
      continue;
    }
    ASSERT_EQ(r.message, "tick");
    ASSERT_EQ(r.span, "thread");
    auto thread = std::get<std::int64_t>(*r.field("thread"));
    auto i = std::get<std::int64_t>(*r.field("i"));
    EXPECT_EQ(i, next[thread]) << "thread " << thread;
    next[thread] = i + 1;
    EXPECT_EQ(r.level, i % 10 == 0 ? Level::Warn : Level::Info);
    ++span_of_thread_records[r.span_id];
  }
  ASSERT_EQ(next.size(), std::size_t{kThreads});
  for (const auto& [thread, n] : next) EXPECT_EQ(n, kEach) << "thread " << thread;
  EXPECT_EQ(span_of_thread_records.size(), std::size_t{kThreads});  // each thread in its own span
  EXPECT_EQ(hundreds, kThreads * 3);

  int shared_records = 0;
  for (const auto& r : capture.span_records()) shared_records += r.span_id == shared.id() ? 1 : 0;
  EXPECT_EQ(shared_records, kThreads * kEach);

  // Only the warn records reach standard error, one whole line each.
  std::istringstream lines(err);
  int warn_lines = 0;
  for (std::string line; std::getline(lines, line);) {
    ASSERT_NE(line.find("  WARN thread{index="), std::string::npos) << line;
    ASSERT_NE(line.find("}: tick thread="), std::string::npos) << line;
    ++warn_lines;
  }
  EXPECT_EQ(warn_lines, kThreads * kEach / 10);
}

}  // namespace
}  // namespace qavo::trace

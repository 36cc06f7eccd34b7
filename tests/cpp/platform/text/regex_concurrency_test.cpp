// One compiled Regex used from many threads at once; run under
// ThreadSanitizer as well (-DQAVO_SANITIZE=thread).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/text/regex.hpp"

namespace qavo::text {
namespace {

TEST(RegexConcurrency, OneRegexServesManyThreadsAtOnce) {
  auto email = Regex::compile(R"((?<user>[\w.]+)@(?<host>\w+)\.\w{2,})").value();
  auto runaway = Regex::compile("(a+)+$").value();
  std::string hopeless(3000, 'a');
  hopeless += 'b';

  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Regex local = email;  // copies share the compiled pattern
      std::string id = std::to_string(t);
      std::string subject = "to u" + id + "@h" + id + ".org, \u00e9" + id + "@x.io; none";
      std::string expected = "to <u" + id + " at h" + id + ">, <\u00e9" + id + " at x>; none";
      for (int i = 0; i < kRounds; ++i) {
        auto out = local.replace_all(subject, "<$user at ${host}>");
        if (!out || *out != expected) ++failures;
        auto all = email.find_all(subject);
        if (!all || all->size() != 2 || (*all)[1].group(1) != "\u00e9" + id) ++failures;
        // Threads that hit the match limit must not disturb the others.
        if (t % 4 == 0 && i % 50 == 0 && runaway.is_match(hopeless).has_value()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace qavo::text

#include "platform/ids/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qavo::ids {
namespace {

// Checks the 8-4-4-4-12 lower-case layout, the version nibble 4 and the
// RFC 4122 variant (top bits 10 of the clock-sequence byte).
void expect_v4_form(const std::string& id) {
  ASSERT_EQ(id.size(), 36u) << id;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-') << id;
    } else {
      EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
    }
  }
  EXPECT_EQ(id[14], '4') << id;
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
}

TEST(UuidV4, HasTheCanonicalFormAndIsUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 5000; ++i) {
    auto id = uuid_v4();
    expect_v4_form(id);
    EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
}

TEST(UuidV4, ThreadsDrawDistinctIds) {
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(uuid_v4());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& ids : made) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
  expect_v4_form(*all.begin());
}

}  // namespace
}  // namespace qavo::ids

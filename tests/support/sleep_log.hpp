#pragma once
// A retry environment for client tests: every wait the retry loop asks for
// is recorded instead of slept, and the jitter's seed is 0, so the first
// backoff of 1000 ms is exactly 750 ms.
//
//   auto sleeps = std::make_shared<qavo::testing::SleepLog>();
//   client = std::move(client).with_retry_env(qavo::testing::recording_env(sleeps));
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "retry/retry.hpp"

namespace qavo::testing {

// The waits asked for, in order.
class SleepLog {
 public:
  void add(std::chrono::milliseconds d);
  std::vector<std::chrono::milliseconds> sleeps() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// Waits recorded in `log`, not slept.
retry::RetryEnv recording_env(std::shared_ptr<SleepLog> log);

}  // namespace qavo::testing

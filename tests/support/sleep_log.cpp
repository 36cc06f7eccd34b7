#include "support/sleep_log.hpp"

#include <cstdint>
#include <utility>

namespace qavo::testing {
namespace {

// A free function, not a capturing lambda: the task keeps its own copy of
// the log, whatever becomes of the function object that made it.
rt::Task<void> record_sleep(std::shared_ptr<SleepLog> log, std::chrono::milliseconds d) {
  log->add(d);
  co_return;
}

}  // namespace

void SleepLog::add(std::chrono::milliseconds d) {
  std::lock_guard lock(mutex_);
  sleeps_.push_back(d);
}

std::vector<std::chrono::milliseconds> SleepLog::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

retry::RetryEnv recording_env(std::shared_ptr<SleepLog> log) {
  return retry::RetryEnv{
      .sleep = [log = std::move(log)](std::chrono::milliseconds d) { return record_sleep(log, d); },
      .subsec_nanos = [] { return std::uint32_t{0}; }};
}

}  // namespace qavo::testing

#pragma once
// Commands that failed for good, newest last, bounded: a push beyond the
// capacity drops the oldest first (a capacity of 0 keeps the newest one).
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ids/clock.hpp"
#include "platform/json/value.hpp"

namespace qavo::lane {

struct DeadLetter {
  std::string command_id;
  std::string command_type;
  std::string lane_id;
  std::string error;       // display text of the last error
  std::uint32_t attempts;  // retries done plus one
  ids::SysTime failed_at;
};

void to_json(json::Ordered& j, const DeadLetter& d);

// Copies share one list.
class DeadLetterQueue {
 public:
  explicit DeadLetterQueue(std::uint64_t max_size);

  void push(DeadLetter letter) const;
  std::vector<DeadLetter> list() const;
  std::size_t size() const;
  std::uint64_t max_size() const { return max_size_; }

 private:
  struct Shared {
    mutable std::mutex mu;
    std::deque<DeadLetter> letters;
  };
  std::shared_ptr<Shared> shared_;
  std::uint64_t max_size_;
};

}  // namespace qavo::lane

/*
 * Keeps a bounded list of failed commands and writes an entry as a JSON object. The list and its
 * mutex sit behind a shared pointer, which is why push can be const and still be seen through
 * copies of the queue.
 */
#include "libs/lane/dlq.hpp"

#include "platform/ids/rfc3339.hpp"
#include "platform/json/object_writer.hpp"

namespace qavo::lane {

void to_json(json::Ordered& j, const DeadLetter& d) {
  json::ObjectWriter(j)
      .field("command_id", d.command_id)
      .field("command_type", d.command_type)
      .field("lane_id", d.lane_id)
      .field("error", d.error)
      .field("attempts", d.attempts)
      .field("failed_at", ids::format_rfc3339(d.failed_at));
}

DeadLetterQueue::DeadLetterQueue(std::uint64_t max_size)
    : shared_(std::make_shared<Shared>()), max_size_(max_size) {}

void DeadLetterQueue::push(DeadLetter letter) const {
  std::lock_guard lock(shared_->mu);
  // The empty check matters for a capacity of 0, where 0 >= 0 holds and pop_front on an empty
  // deque would be undefined.
  if (!shared_->letters.empty() && shared_->letters.size() >= max_size_) shared_->letters.pop_front();
  shared_->letters.push_back(std::move(letter));
}

std::vector<DeadLetter> DeadLetterQueue::list() const {
  std::lock_guard lock(shared_->mu);
  return {shared_->letters.begin(), shared_->letters.end()};
}

std::size_t DeadLetterQueue::size() const {
  std::lock_guard lock(shared_->mu);
  return shared_->letters.size();
}

}  // namespace qavo::lane

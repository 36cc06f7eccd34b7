#include "llm/front_texts.hpp"

#include <algorithm>
#include <utility>

namespace qavo::llm {
namespace {

// Whether two references name the same front: the same owner, compared by
// its control block, which an entry's weak reference keeps from being reused.
template <class A, class B>
bool same_front(const A& a, const B& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

FrontTexts::Entry FrontTexts::take(const History::Front& front) {
  Entry out;
  {
    std::lock_guard lock(mutex_);
    auto at = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return same_front(e.front, front); });
    if (at != entries_.end()) {
      out = std::move(*at);
      entries_.erase(at);
    }
  }
  if (out.front.expired()) out = Entry{};
  if (out.count > front->size()) out = Entry{};  // never so, as fronts only grow; cheap to check
  out.front = front;
  return out;
}

void FrontTexts::give(Entry entry) {
  if (entry.text.size() < kSmallest || entry.front.expired()) return;
  std::vector<Entry> gone;  // freed outside the lock
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](Entry& e) {
    const bool drop = e.front.expired() || (same_front(e.front, entry.front) && e.count <= entry.count);
    if (drop) gone.push_back(std::move(e));
    return drop;
  });
  // Another request of the same front gave a longer text meanwhile: it stays.
  for (const Entry& e : entries_) {
    if (same_front(e.front, entry.front)) {
      gone.push_back(std::move(entry));
      return;
    }
  }
  if (entries_.size() >= kEntries) {
    gone.push_back(std::move(entries_.front()));
    entries_.erase(entries_.begin());
  }
  entries_.push_back(std::move(entry));
}

}  // namespace qavo::llm

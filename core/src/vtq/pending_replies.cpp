#include "vtq/pending_replies.hpp"

#include <optional>

#include "platform/runtime/race.hpp"

namespace qavo::vtq {

PendingReplies::Entry PendingReplies::insert(std::string id) {
  auto [tx, rx] = rt::oneshot<VtqResponse>();
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(mu_);
    serial = ++next_serial_;
    // After the close the sender is dropped here, which ends the wait at once.
    if (!closed_) slots_.insert_or_assign(id, Waiting{std::move(tx), serial});
  }
  return Entry(shared_from_this(), std::move(id), serial, std::move(rx));
}

void PendingReplies::deliver(std::string_view text) {
  auto response = read_response(text);
  if (!response) return;
  std::optional<rt::OneshotSender<VtqResponse>> tx;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(response->id);
    if (it == slots_.end()) return;
    tx.emplace(std::move(it->second.tx));
    slots_.erase(it);
  }
  (void)tx->send(std::move(*response));  // a waiter that has gone is ignored
}

void PendingReplies::remove(const std::string& id, std::uint64_t serial) {
  std::lock_guard lock(mu_);
  if (auto it = slots_.find(id); it != slots_.end() && it->second.serial == serial) slots_.erase(it);
}

void PendingReplies::close() {
  std::unordered_map<std::string, Waiting> dropped;  // the waiters wake once these go, after the lock
  std::lock_guard lock(mu_);
  closed_ = true;
  dropped.swap(slots_);
}

bool PendingReplies::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t PendingReplies::size() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

rt::Task<VtqResult<VtqResponse>> PendingReplies::exchange(std::string id, rt::Task<VtqResult<void>> send,
                                                          std::chrono::milliseconds limit) {
  if (closed()) co_return std::unexpected(VtqError::connection_closed());
  Entry entry = insert(std::move(id));
  auto sent = co_await std::move(send);
  if (!sent) co_return std::unexpected(std::move(sent).error());
  co_return co_await entry.wait(limit);
}

PendingReplies::Entry::~Entry() {
  if (table_) table_->remove(id_, serial_);
}

rt::Task<VtqResult<VtqResponse>> PendingReplies::Entry::wait(std::chrono::milliseconds limit) {
  auto got = co_await rt::timeout(limit, slot_.recv());
  if (!got) co_return std::unexpected(VtqError::timeout(static_cast<std::uint64_t>(limit.count())));
  if (!*got) co_return std::unexpected(VtqError::connection_closed());
  co_return std::move(**got);
}

}  // namespace qavo::vtq

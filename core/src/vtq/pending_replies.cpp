#include "vtq/pending_replies.hpp"

#include "platform/runtime/race.hpp"

namespace qavo::vtq {

PendingReplies::Slot PendingReplies::insert(const std::string& id) {
  auto [tx, rx] = rt::oneshot<VtqResponse>();
  std::lock_guard lock(mu_);
  slots_.insert_or_assign(id, std::move(tx));
  return std::move(rx);
}

void PendingReplies::deliver(std::string_view text) {
  auto response = read_response(text);
  if (!response) return;
  std::optional<rt::OneshotSender<VtqResponse>> tx;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(response->id);
    if (it == slots_.end()) return;
    tx.emplace(std::move(it->second));
    slots_.erase(it);
  }
  (void)tx->send(std::move(*response));  // a waiter that has gone is ignored
}

void PendingReplies::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  slots_.erase(id);
}

std::size_t PendingReplies::size() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

rt::Task<VtqResult<VtqResponse>> PendingReplies::wait(std::string id, Slot slot,
                                                      std::chrono::milliseconds limit) {
  auto got = co_await rt::timeout(limit, slot.recv());
  if (!got) {
    remove(id);
    co_return std::unexpected(VtqError::timeout(static_cast<std::uint64_t>(limit.count())));
  }
  if (!*got) co_return std::unexpected(VtqError::connection_closed());
  co_return std::move(**got);
}

}  // namespace qavo::vtq

/*
 * Turns the consumer's calls into requests to the transfer strand, addressed by id. An id of zero
 * means no transfer is held, so giving one up zeroes it and a repeated call does nothing.
 */
#include "platform/http/detail/transfer_link.hpp"

#include <utility>

#include "platform/http/detail/driver.hpp"

namespace qavo::http::detail {

TransferLink::TransferLink(TransferLink&& other) noexcept
    : id_(std::exchange(other.id_, 0)), flow_(std::move(other.flow_)) {}

TransferLink& TransferLink::operator=(TransferLink&& other) noexcept {
  if (this != &other) {
    abandon();
    id_ = std::exchange(other.id_, 0);
    flow_ = std::move(other.flow_);
  }
  return *this;
}

void TransferLink::consumed(std::size_t n) {
  if (!flow_ || id_ == 0) return;
  bool resume = false;
  {
    std::lock_guard lock(flow_->mu);
    flow_->buffered -= n;
    if (flow_->paused && flow_->buffered < flow_->limit) {
      flow_->paused = false;
      resume = true;
    }
  }
  // Sent after unlocking; clearing paused under the lock gives one resume per pause.
  if (resume) resume_transfer(id_);
}

void TransferLink::discard_rest() {
  if (id_ != 0) discard_transfer(std::exchange(id_, 0));
}

void TransferLink::abandon() {
  if (id_ != 0) abandon_transfer(std::exchange(id_, 0));
}

}  // namespace qavo::http::detail

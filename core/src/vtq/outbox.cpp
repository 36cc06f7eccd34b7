/*
 * Sets up the shared JSON-RPC outbox with this protocol's capacity and a callback that words its
 * refusals as VtqError values.
 */
#include "vtq/outbox.hpp"

namespace qavo::vtq {

std::pair<Outbox, rt::Task<void>> make_outbox(Outbox::Sink sink, std::chrono::milliseconds send_limit) {
  const auto ms = static_cast<std::uint64_t>(send_limit.count());
  return Outbox::make(std::move(sink), kOutboxCapacity, [ms](jsonrpc::Refusal why) {
    return why == jsonrpc::Refusal::Late ? VtqError::timeout(ms) : VtqError::connection_closed();
  });
}

}  // namespace qavo::vtq

#pragma once
// The sending side of the WebSocket and child-process links: the JSON-RPC
// links' single writer (jsonrpc::Outbox) with the supervisor's errors. A
// frame it refuses fails with ConnectionClosed, or with Timeout when the
// sender's send limit passed first.
#include <chrono>
#include <cstddef>
#include <utility>

#include "jsonrpc/outbox.hpp"
#include "vtq/error.hpp"

namespace qavo::vtq {

using Outbox = jsonrpc::Outbox<VtqError>;

// Frames queued at most; a further send waits for room, and an answer the
// reader gives is dropped, only while the peer reads nothing (whose link the
// send limit ends).
inline constexpr std::size_t kOutboxCapacity = 256;

// The outbox of one link and its writer task, to be run where `sink` may
// write; the task ends once the last copy of the outbox is gone and the
// queue is drained. `send_limit` names the senders' deadline in a Timeout.
std::pair<Outbox, rt::Task<void>> make_outbox(Outbox::Sink sink, std::chrono::milliseconds send_limit);

}  // namespace qavo::vtq

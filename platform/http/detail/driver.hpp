#pragma once
// The transfer strand: one strand of the runtime, made on first use and kept
// until the process ends, runs every transfer of every Client on one libcurl
// multi handle. Every libcurl call is made on it.
#include <memory>

#include "platform/http/detail/transfer_link.hpp"
#include "platform/http/detail/transfer_plan.hpp"

namespace qavo::http::detail {

// Makes the transfer strand (and libcurl's global state) if not made yet.
void start_driver();

// Hands the exchange to the transfer strand; `flow` is the streamed body's
// bound (null for a whole response).
TransferLink start_transfer(std::unique_ptr<TransferPlan> plan, std::shared_ptr<FlowControl> flow);

// Requests from the awaiting side, carried out in the order they are made.
void abandon_transfer(std::uint64_t id);
void discard_transfer(std::uint64_t id);
void resume_transfer(std::uint64_t id);
void release_share(void* share);

}  // namespace qavo::http::detail

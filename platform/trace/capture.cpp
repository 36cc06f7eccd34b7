/*
 * Lets a test read back what was logged. The sink shares its state with the dispatcher, which
 * appends records from the logging threads, so each method here takes the state's lock and hands
 * out copies.
 */
#include "platform/trace/capture.hpp"

#include "platform/trace/dispatch.hpp"

namespace qavo::trace {

CaptureSink::CaptureSink() : state_(std::make_shared<detail::CaptureState>()) { detail::install(state_); }

CaptureSink::~CaptureSink() { detail::uninstall(state_.get()); }

std::vector<LogRecord> CaptureSink::records() const {
  std::lock_guard lock(state_->mu);
  return state_->records;
}

std::vector<SpanFieldRecord> CaptureSink::span_records() const {
  std::lock_guard lock(state_->mu);
  return state_->span_records;
}

std::vector<LogRecord> CaptureSink::find(std::string_view message) const {
  std::vector<LogRecord> out;
  std::lock_guard lock(state_->mu);
  for (const auto& r : state_->records) {
    if (r.message == message) out.push_back(r);
  }
  return out;
}

bool CaptureSink::wait_for(std::string_view message, std::chrono::milliseconds bound) const {
  std::unique_lock lock(state_->mu);
  // The condition is tested before the first wait, so a record that arrived earlier returns true
  // at once. The lock is released while waiting, or no record could be added.
  return state_->arrived.wait_for(lock, bound, [&] {
    for (const auto& r : state_->records) {
      if (r.message == message) return true;
    }
    return false;
  });
}

void CaptureSink::clear() {
  std::lock_guard lock(state_->mu);
  state_->records.clear();
  state_->span_records.clear();
}

}  // namespace qavo::trace

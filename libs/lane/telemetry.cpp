#include "libs/lane/telemetry.hpp"

#include <atomic>
#include <mutex>

namespace qavo::lane {

namespace {

// Filled at most once and never emptied, so readers need no lock.
std::atomic<TelemetryInstruments*> g_instruments{nullptr};

}  // namespace

bool install_telemetry(std::shared_ptr<TelemetryInstruments> instruments) {
  static std::mutex mu;
  static std::shared_ptr<TelemetryInstruments> kept;  // lives until the process ends
  std::lock_guard lock(mu);
  if (kept || !instruments) return false;
  kept = std::move(instruments);
  g_instruments.store(kept.get(), std::memory_order_release);
  return true;
}

void record_submit(std::string_view lane_id) {
  if (auto* t = g_instruments.load(std::memory_order_acquire)) t->submitted(lane_id);
}

void record_complete(std::string_view lane_id, double seconds) {
  if (auto* t = g_instruments.load(std::memory_order_acquire)) t->completed(lane_id, seconds);
}

void record_failure(std::string_view lane_id) {
  if (auto* t = g_instruments.load(std::memory_order_acquire)) t->failed(lane_id);
}

}  // namespace qavo::lane

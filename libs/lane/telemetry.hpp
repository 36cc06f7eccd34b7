#pragma once
// Process-wide telemetry of the queue: submissions, completions with their
// duration, and final failures, each with the lane id. Until a host installs
// instruments (once per process) the calls return at once.
#include <cstdint>
#include <memory>
#include <string_view>

namespace qavo::lane {

class TelemetryInstruments {
 public:
  virtual ~TelemetryInstruments() = default;
  virtual void submitted(std::string_view lane_id) = 0;
  virtual void completed(std::string_view lane_id, double seconds) = 0;
  virtual void failed(std::string_view lane_id) = 0;
};

// Fills the process-wide cell; false (and nothing changes) when it was filled already.
bool install_telemetry(std::shared_ptr<TelemetryInstruments> instruments);

void record_submit(std::string_view lane_id);
void record_complete(std::string_view lane_id, double seconds);
void record_failure(std::string_view lane_id);

}  // namespace qavo::lane

#pragma once
// A sink for tests that captures every record while it lives.
#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/trace/record.hpp"

namespace qavo::trace {

namespace detail {
struct CaptureState;
}

// Installs itself on construction and from then on captures every log record
// at every level and every span field record, from any thread. Destruction
// uninstalls it and leaves the rest as it was (the output's level, other
// captures). Spans made before a capture exists and while nothing else
// listened are disabled and stay invisible to it.
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  // Copies of what was captured so far, in arrival order.
  std::vector<LogRecord> records() const;
  std::vector<SpanFieldRecord> span_records() const;

  // The records with exactly this message.
  std::vector<LogRecord> find(std::string_view message) const;

  // Waits until a record with exactly this message has arrived, at most
  // `bound`; true when it has.
  bool wait_for(std::string_view message, std::chrono::milliseconds bound) const;

  void clear();

 private:
  std::shared_ptr<detail::CaptureState> state_;
};

}  // namespace qavo::trace

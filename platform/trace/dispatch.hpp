#pragma once
// Internal to the trace layer: the state behind spans and captures, and the
// dispatcher that hands records to the output and the captures.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/trace/record.hpp"
#include "platform/trace/value.hpp"

namespace qavo::trace::detail {

struct SpanState {
  struct Slot {
    std::string name;
    FieldType type;
    std::optional<Value> value;
  };

  std::string name;
  std::uint64_t id = 0;
  std::vector<Slot> slots;  // fixed at creation; only the values change
  std::mutex mu;            // guards the slots' values
};

struct CaptureState {
  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  std::vector<LogRecord> records;
  std::vector<SpanFieldRecord> span_records;
};

// Adds or removes a capture and recomputes the level threshold.
void install(std::shared_ptr<CaptureState> capture);
void uninstall(const CaptureState* capture);

// Hands one record inside `span` (nullptr: outside any span) to whoever
// wants its level.
void emit_in(SpanState* span, Level level, std::string_view message, std::span<const Field> fields);

// Hands one span field record to the captures.
void emit_span_field(const SpanState& span, const std::string& field, const Value& value);

// The span current on this thread, or nullptr.
SpanState* current_state();

}  // namespace qavo::trace::detail

#pragma once
// What the dispatcher hands to captures: log records and span field records.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/trace/level.hpp"
#include "platform/trace/value.hpp"

namespace qavo::trace {

// One log record, a span's events included.
struct LogRecord {
  Level level;
  std::string message;
  std::vector<std::pair<std::string, Value>> fields;  // in the order given
  std::string span;                                   // the span's name; empty outside any span
  std::uint64_t span_id = 0;                          // 0 outside any span

  // The value of the field with this key; nullptr when absent.
  const Value* field(std::string_view key) const;
};

// One value recorded on a span field (initial values of the declaration
// included).
struct SpanFieldRecord {
  std::string span;
  std::uint64_t span_id;
  std::string field;
  Value value;
};

}  // namespace qavo::trace

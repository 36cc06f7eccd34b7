/*
 * Finds a record's field by linear scan; a repeated key yields the first.
 */
#include "platform/trace/record.hpp"

namespace qavo::trace {

const Value* LogRecord::field(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return &v;
  }
  return nullptr;
}

}  // namespace qavo::trace

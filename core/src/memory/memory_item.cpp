#include "memory/memory_item.hpp"

#include <chrono>
#include <cmath>

namespace qavo::memory {

float MemoryItem::relevance_score(ids::SysTime now) const {
  // Whole seconds, truncated toward zero; an item from the future counts as
  // younger than new, which only raises its recency a little above 1.
  const auto age_s = std::chrono::duration_cast<std::chrono::seconds>(now - timestamp).count();
  const float days = static_cast<float>(age_s) / 86400.0f;
  const float recency = std::exp(-days / 30.0f);
  return 0.7f * importance + 0.3f * recency;
}

float MemoryItem::relevance_score() const { return relevance_score(ids::now_utc()); }

}  // namespace qavo::memory

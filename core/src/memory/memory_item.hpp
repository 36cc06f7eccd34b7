#pragma once
// MemoryItem: one remembered item, as a memory store hands it out. Only the
// fields that a run reads are declared here; the store adds the rest.
#include <map>
#include <string>
#include <vector>

#include "platform/ids/clock.hpp"

namespace qavo::memory {

struct MemoryItem {
  std::string id;            // version-4 UUID text
  std::string content;       // the remembered text
  ids::SysTime timestamp{};  // when it was remembered (UTC)
  float importance = 0.5f;   // 0 to 1
  std::vector<std::string> tags;
  std::map<std::string, std::string> metadata;

  // 0.7 × importance + 0.3 × e^(−days/30), days being the whole seconds
  // from `timestamp` to `now` divided by 86400; 32-bit arithmetic.
  float relevance_score(ids::SysTime now) const;
  // The same at the current UTC time.
  float relevance_score() const;
};

}  // namespace qavo::memory

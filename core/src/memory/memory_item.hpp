#pragma once
// The records of long-term memory: MemoryItem (one remembered text with its
// importance, tags, kind and metadata), MemoryType, and IndexEntry, the row
// a store keeps in memory per item so that it can filter and rank without
// reading the item files. JSON forms: keys in declaration order.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ids/clock.hpp"
#include "platform/json/in.hpp"
#include "platform/json/value.hpp"

namespace qavo::memory {

enum class MemoryType { episodic, semantic, procedural, working };
constexpr std::array<std::string_view, 4> json_names(MemoryType) {
  return {"episodic", "semantic", "procedural", "working"};
}

// The relevance score: 0.7 × importance + 0.3 × e^(−days/30), days being the
// whole seconds (truncated toward zero) from `timestamp` to `now` / 86400,
// all in 32-bit arithmetic. An item from the future scores above its weight.
float relevance_score(float importance, ids::SysTime timestamp, ids::SysTime now);

// An importance limited to 0 to 1; a value that is not a number becomes 0,
// so that no item is written in a form its reader refuses.
float clamp_importance(float importance);

struct MemoryItem {
  std::string id;                 // version-4 UUID text, or a store's file id
  std::string content;            // the remembered text
  ids::SysTime timestamp{};       // when it was remembered (UTC)
  float importance = 0.5f;        // 0 to 1
  std::vector<std::string> tags;  // insertion order, duplicates allowed
  MemoryType memory_type = MemoryType::episodic;
  std::map<std::string, std::string> metadata;
  std::uint32_t access_count = 0;
  std::optional<ids::SysTime> last_accessed;
  // `content` lower-cased with the full Unicode mapping; never in the JSON
  // form, set by `create` and by the store on every item it reads back.
  std::string content_lower;

  // A fresh item: new UUID, the current UTC time, importance 0.5, episodic.
  static MemoryItem create(std::string content);
  // The builders take the item and hand it back changed, so calls chain.
  MemoryItem with_importance(float value) &&;                       // clamped as clamp_importance
  MemoryItem with_tag(std::string tag) &&;                          // appended, even when present
  MemoryItem with_metadata(std::string key, std::string value) &&;  // replaces

  float relevance_score(ids::SysTime now) const;
  // The same at the current UTC time.
  float relevance_score() const;
};

// The index row of an item.
struct IndexEntry {
  std::string id;
  std::string content_lower;  // recomputed from the item's content
  std::vector<std::string> tags;
  float importance = 0.5f;
  ids::SysTime timestamp{};
  MemoryType memory_type = MemoryType::episodic;

  static IndexEntry from(const MemoryItem& item);
  float relevance_score(ids::SysTime now) const;
};

// JSON: times as RFC 3339 UTC with "Z", importance as the shortest text that
// reads back as the same 32-bit value; `last_accessed` null when none.
void to_json(json::Ordered& j, const MemoryItem& item);
json::Status read_json(json::In in, MemoryItem& item);
void to_json(json::Ordered& j, const IndexEntry& entry);
json::Status read_json(json::In in, IndexEntry& entry);

}  // namespace qavo::memory

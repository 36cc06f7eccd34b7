/*
 * Scores, builds and converts the records of long-term memory. An item starts in create, may pass
 * through the chained builders, and is reduced to its index row by IndexEntry::from. Item and row
 * use one score function, so a ranking made from rows agrees with one made from the items. The
 * JSON writers and readers form pairs whose keys must match: a key that the reader requires and
 * the writer leaves out would make stored records unreadable.
 */
#include "memory/memory_item.hpp"

#include <chrono>
#include <cmath>
#include <utility>

#include "platform/ids/rfc3339.hpp"
#include "platform/ids/uuid.hpp"
#include "platform/json/record.hpp"
#include "platform/json/time_field.hpp"
#include "platform/text/case.hpp"

namespace qavo::memory {
namespace {

std::optional<std::string> time_text(const std::optional<ids::SysTime>& t) {
  if (!t) return std::nullopt;
  return ids::format_rfc3339(*t);
}

}  // namespace

// The negative divisor supplies the minus sign of the exponent. Importance 0.5 at an age of 30
// days gives 0.35 + 0.3 × 0.368, about 0.46; at age zero it gives 0.65.
float relevance_score(float importance, ids::SysTime timestamp, ids::SysTime now) {
  const auto age_s = std::chrono::duration_cast<std::chrono::seconds>(now - timestamp).count();
  const float recency = std::exp(static_cast<float>(age_s) / -86400.0f / 30.0f);
  return 0.7f * importance + 0.3f * recency;
}

float clamp_importance(float importance) {
  // Tested first, since both comparisons below are false for NaN and would let it through.
  if (std::isnan(importance)) return 0.0f;
  return importance < 0.0f ? 0.0f : importance > 1.0f ? 1.0f : importance;
}

MemoryItem MemoryItem::create(std::string content) {
  MemoryItem item;
  item.id = ids::uuid_v4();
  // Must come before the next line, which moves the text out of `content`.
  item.content_lower = text::to_lower(content);
  item.content = std::move(content);
  item.timestamp = ids::now_utc();
  return item;
}

// Moves the item out, so the object it was called on must not be read afterwards.
MemoryItem MemoryItem::with_importance(float value) && {
  importance = clamp_importance(value);
  return std::move(*this);
}

MemoryItem MemoryItem::with_tag(std::string tag) && {
  tags.push_back(std::move(tag));
  return std::move(*this);
}

MemoryItem MemoryItem::with_metadata(std::string key, std::string value) && {
  metadata.insert_or_assign(std::move(key), std::move(value));
  return std::move(*this);
}

float MemoryItem::relevance_score(ids::SysTime now) const {
  return memory::relevance_score(importance, timestamp, now);
}

float MemoryItem::relevance_score() const { return relevance_score(ids::now_utc()); }

// Lower-cases the content anew rather than copying content_lower, which read_json does not fill.
IndexEntry IndexEntry::from(const MemoryItem& item) {
  return IndexEntry{item.id,         text::to_lower(item.content), item.tags, item.importance, item.timestamp,
                    item.memory_type};
}

float IndexEntry::relevance_score(ids::SysTime now) const {
  return memory::relevance_score(importance, timestamp, now);
}

void to_json(json::Ordered& j, const MemoryItem& item) {
  json::ObjectWriter(j)
      .field("id", item.id)
      .field("content", item.content)
      .field("timestamp", ids::format_rfc3339(item.timestamp))
      .field("importance", json::shortest_double(item.importance))
      .field("tags", item.tags)
      .field("memory_type", item.memory_type)
      .field("metadata", item.metadata)
      .field("access_count", item.access_count)
      .field("last_accessed", time_text(item.last_accessed));
}

json::Status read_json(json::In in, MemoryItem& item) {
  auto last_accessed = [&item](json::In value) -> json::Status {
    if (value.is_null()) {
      item.last_accessed.reset();
      return {};
    }
    // emplace() creates the time that the parser then fills, so a failed read can leave a value
    // here that means nothing.
    return json::read_rfc3339(value, item.last_accessed.emplace());
  };
  return json::RecordReader(in, "struct MemoryItem")
      .required("id", item.id)
      .required("content", item.content)
      .custom("timestamp", json::Presence::required,
              [&item](json::In v) { return json::read_rfc3339(v, item.timestamp); })
      .required("importance", item.importance)
      .required("tags", item.tags)
      .required("memory_type", item.memory_type)
      .required("metadata", item.metadata)
      .required("access_count", item.access_count)
      .custom("last_accessed", json::Presence::optional, last_accessed)
      .read();
}

void to_json(json::Ordered& j, const IndexEntry& entry) {
  json::ObjectWriter(j)
      .field("id", entry.id)
      .field("content_lower", entry.content_lower)
      .field("tags", entry.tags)
      .field("importance", json::shortest_double(entry.importance))
      .field("timestamp", ids::format_rfc3339(entry.timestamp))
      .field("memory_type", entry.memory_type);
}

json::Status read_json(json::In in, IndexEntry& entry) {
  return json::RecordReader(in, "struct IndexEntry")
      .required("id", entry.id)
      .required("content_lower", entry.content_lower)
      .required("tags", entry.tags)
      .required("importance", entry.importance)
      .custom("timestamp", json::Presence::required,
              [&entry](json::In v) { return json::read_rfc3339(v, entry.timestamp); })
      .required("memory_type", entry.memory_type)
      .read();
}

}  // namespace qavo::memory

/*
 * Compares an object's keys with the names and aliases noted so far and logs the strays before the
 * record is read, so they are reported even when that read fails.
 */
#include "platform/json/config_reader.hpp"

#include <algorithm>

#include "platform/trace/log.hpp"

namespace qavo::json {

json::Status ConfigReader::read() {
  std::string_view record = expecting_;
  // "struct ProviderConfig" is logged as "ProviderConfig".
  if (record.starts_with("struct ")) record.remove_prefix(7);
  warn_unknown_keys(in_, record, known_);
  return reader_.read();
}

void warn_unknown_keys(json::In in, std::string_view record, const std::vector<std::string_view>& known) {
  if (!in.is_object() || !trace::enabled(trace::Level::Warn)) return;
  for (const json::Member& m : in.members()) {
    if (std::ranges::find(known, m.key) != known.end()) continue;
    trace::warn("Ignoring unknown configuration key", {{"record", record}, {"key", m.key}});
  }
}

}  // namespace qavo::json

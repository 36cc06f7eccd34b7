#include "vtq/event_bound.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/json/write.hpp"
#include "platform/text/utf8.hpp"

namespace qavo::vtq {

namespace {

// Per-string heads tried in turn, and the head a member's JSON text keeps.
constexpr std::size_t kFirstStringHead = 64 * 1024;
constexpr std::size_t kLastStringHead = 64;
constexpr std::size_t kMemberHead = 1024;

std::string with_cut_marker(std::string_view text, std::size_t head, std::string_view what) {
  const std::string_view kept = text::truncate_bytes(text, head);
  return fmt::format("{} [... {} {}cut]", kept, text.size() - kept.size(), what);
}

void cut_strings(json::Value& v, std::size_t head) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.size() > head) v = with_cut_marker(s, head, "bytes ");
    return;
  }
  if (v.is_structured())
    for (auto& item : v) cut_strings(item, head);
}

}  // namespace

bool bound_payload(json::Value& payload, std::size_t budget) {
  std::size_t size = json::dump(payload).size();
  if (size <= budget) return false;
  for (std::size_t head = kFirstStringHead; head >= kLastStringHead && size > budget; head /= 4) {
    cut_strings(payload, head);
    size = json::dump(payload).size();
  }
  if (size <= budget || !payload.is_object()) return true;
  // Still too long: many short parts (a long array, a wide object). The
  // largest members go first, so the small ones the supervisor reads most
  // (the tool's name, the working directory) stay as they were.
  std::vector<std::pair<std::size_t, std::string>> members;
  for (auto it = payload.begin(); it != payload.end(); ++it)
    members.emplace_back(json::dump(*it).size(), it.key());
  std::ranges::sort(members, std::greater{});
  for (const auto& [member_size, key] : members) {
    if (size <= budget || member_size <= kMemberHead) break;
    payload[key] = with_cut_marker(json::dump(payload[key]), kMemberHead, "bytes of JSON ");
    size = json::dump(payload).size();
  }
  return true;
}

}  // namespace qavo::vtq

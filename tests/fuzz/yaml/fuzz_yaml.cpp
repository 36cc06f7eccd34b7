// libFuzzer harness of the YAML reader (skill and agent files come from
// cloned repositories). Besides surviving any input in bounded time, the
// reader must keep these promises:
// - the value it gives is bounded: no deeper than its nesting bound and no
//   larger than its node bound, whatever aliases repeat;
// - reading plain scalars as text changes the types, never whether the
//   document reads, and such a read gives no numbers;
// - a value it gives can be written out as JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/write.hpp"
#include "platform/yaml/front_matter.hpp"
#include "platform/yaml/to_json.hpp"
#include "tests/fuzz/broken.hpp"

namespace {

template <class... Detail>
[[noreturn]] void broken(const char* promise, Detail... detail) {
  qavo::fuzz::broken("fuzz_yaml", promise, detail...);
}

using qavo::json::Value;

// The reader's bounds (platform/yaml/to_json.cpp), with room for the root.
constexpr int kMaxDepth = 64 + 1;
constexpr std::size_t kMaxNodes = 100000;

void measure(const Value& v, int depth, std::size_t& nodes, int& deepest, bool& numbers) {
  ++nodes;
  if (depth > deepest) deepest = depth;
  if (v.is_number()) numbers = true;
  if (v.is_array() || v.is_object())
    for (const Value& item : v) measure(item, depth + 1, nodes, deepest, numbers);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto typed = qavo::yaml::to_json(input);
  auto texts = qavo::yaml::to_json(input, {.plain_scalars_as_text = true});
  if (typed.has_value() != texts.has_value())
    broken("typing does not change whether a document reads", input);
  if (typed) {
    std::size_t nodes = 0;
    int deepest = 0;
    bool numbers = false;
    measure(*typed, 1, nodes, deepest, numbers);
    if (deepest > kMaxDepth) broken("nesting is bounded", input);
    if (nodes > kMaxNodes) broken("the node count is bounded", input);
    (void)qavo::json::dump(*typed);
    nodes = 0, deepest = 0, numbers = false;
    measure(*texts, 1, nodes, deepest, numbers);
    if (numbers) broken("plain scalars read as text give no numbers", input);
  } else if (typed.error().to_string().empty()) {
    broken("a failure says why");
  }
  // The front matter split views the text it was given.
  if (auto fm = qavo::yaml::split_front_matter(input)) {
    const auto inside = [&](std::string_view part) {
      return part.empty() ||
             (part.data() >= input.data() && part.data() + part.size() <= input.data() + size);
    };
    if (!inside(fm->yaml) || !inside(fm->body)) broken("the front matter parts lie inside the text", input);
  }
  return 0;
}

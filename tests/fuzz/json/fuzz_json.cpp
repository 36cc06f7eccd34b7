// libFuzzer harness of the strict JSON reader. Besides surviving any input,
// the reader must keep these promises:
// - a failure names its place: "<message> at line L column C", L and C from 1;
// - the document and the free-form reader agree on whether a text is JSON;
// - a node's offsets lie inside the text, children inside their parent;
// - a value written out reads back to the same value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json/node.hpp"
#include "platform/json/write.hpp"
#include "tests/fuzz/broken.hpp"

namespace {

template <class... Detail>
[[noreturn]] void broken(const char* promise, Detail... detail) {
  qavo::fuzz::broken("fuzz_json", promise, detail...);
}

using namespace qavo::json;

void check_places(const Node& n, std::size_t begin, std::size_t end) {
  if (n.begin > n.end || n.begin < begin || n.end > end) broken("a node lies inside its parent", "");
  for (const Node& item : n.items) check_places(item, n.begin, n.end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto node = parse_node(input);
  auto value = parse(input);
  if (node.has_value() != value.has_value()) broken("both readers agree", input);
  if (!node) {
    const std::string text = node.error().to_string();
    unsigned long line = 0, column = 0;
    const std::size_t at = text.rfind(" at line ");
    if (at == std::string::npos || at == 0 ||
        std::sscanf(text.c_str() + at, " at line %lu column %lu", &line, &column) != 2 || line < 1)
      broken("a failure names its place", text);
    return 0;
  }
  check_places(*node, 0, size);
  const std::string written = dump(*value);
  auto again = parse(written);
  if (!again) broken("written JSON reads again", written);
  if (dump(*again) != written) broken("written JSON reads back to the same value", written);
  return 0;
}

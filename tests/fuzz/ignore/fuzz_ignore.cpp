// libFuzzer harness of the ignore-file rules. An input is the text of an
// ignore file, a NUL byte and '/'-separated paths, one per line. Parsing and
// matching survive any input, and:
// - a file without rules decides nothing;
// - a final rule "*" ignores every path, whatever came before it, and a
//   final "!*" re-includes every path: the last matching rule decides.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/file_search/ignore.hpp"
#include "tests/fuzz/broken.hpp"

namespace {

template <class... Detail>
[[noreturn]] void broken(const char* promise, Detail... detail) {
  qavo::fuzz::broken("fuzz_ignore", promise, detail...);
}

using namespace qavo::file_search;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view rules_text = input.substr(0, nul);
  const std::string_view paths = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  const IgnoreRules rules = IgnoreRules::parse(rules_text);
  const IgnoreRules all = IgnoreRules::parse(std::string(rules_text) + "\n*\n");
  const IgnoreRules none = IgnoreRules::parse(std::string(rules_text) + "\n*\n!*\n");
  for (std::size_t start = 0; start <= paths.size();) {
    std::size_t end = paths.find('\n', start);
    if (end == std::string_view::npos) end = paths.size();
    const std::string_view path = paths.substr(start, end - start);
    start = end + 1;
    // Paths as a walker hands them over: relative, without empty components.
    if (path.empty() || path.front() == '/' || path.back() == '/' ||
        path.find("//") != std::string_view::npos)
      continue;
    for (const bool is_dir : {false, true}) {
      const IgnoreMatch m = rules.match(path, is_dir);
      if (rules.empty() && m != IgnoreMatch::None) broken("no rules decide nothing", path);
      if (all.match(path, is_dir) != IgnoreMatch::Ignore) broken("a final '*' ignores every path", path);
      if (none.match(path, is_dir) != IgnoreMatch::Include)
        broken("a final '!*' re-includes every path", path);
    }
  }
  return 0;
}

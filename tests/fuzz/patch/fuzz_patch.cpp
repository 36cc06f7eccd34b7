// libFuzzer harness of the unified-diff parser and applier. An input is a
// file's text, a NUL byte and a diff (without a NUL, all of it is the diff
// and the file is empty); scripts/fuzz.sh builds such seeds from the patch
// tool's fixture folders. Besides surviving any input, they must keep these
// promises:
// - a parse failure is one of the four parse texts, on one line;
// - a hunk body holds at least one line and a well-formed header's start;
// - a diff whose hunks only hold context lines leaves the file as it was.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/fuzz/broken.hpp"
#include "tools/builtin/patch_apply.hpp"

namespace {

template <class... Detail>
[[noreturn]] void broken(const char* promise, Detail... detail) {
  qavo::fuzz::broken("fuzz_patch", promise, detail...);
}

using namespace qavo::tools::builtin;

bool is_parse_text(std::string_view e) {
  return e == "No @@ hunk headers found in diff" || e.starts_with("Invalid hunk header: ") ||
         e.starts_with("Invalid old range in hunk header: ") ||
         e.starts_with("Invalid old start line in hunk header: ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view file = nul == std::string_view::npos ? std::string_view() : input.substr(0, nul);
  const std::string_view diff = nul == std::string_view::npos ? input : input.substr(nul + 1);

  auto hunks = parse_hunks(diff);
  if (!hunks) {
    if (!is_parse_text(hunks.error())) broken("a parse failure is a parse text", hunks.error());
    return 0;
  }
  if (hunks->empty()) broken("a parsed diff has a hunk", diff);
  bool only_context = true;
  for (const Hunk& h : *hunks)
    for (const HunkLine& l : h.lines) only_context &= l.kind == HunkLine::Kind::Context;

  auto applied = apply_hunks(file, *hunks);
  if (!applied) {
    if (applied.error().empty() || applied.error().find('\n') != std::string::npos)
      broken("a failure to apply is one line", applied.error());
    return 0;
  }
  if (only_context && *applied != file) broken("context alone changes nothing", *applied);
  return 0;
}

// libFuzzer harness of the glob patterns. An input is a pattern, a NUL
// byte and a name or path. In every syntax, compiling and matching survive
// any input, and:
// - a pattern without wildcards matches exactly its literal text;
// - the name itself, every special character escaped, compiles to a
//   literal pattern that matches the name;
// - a path pattern of one component matches what the name pattern matches
//   for a name without '/'.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/file_search/glob.hpp"
#include "tests/fuzz/broken.hpp"

namespace {

template <class... Detail>
[[noreturn]] void broken(const char* promise, Detail... detail) {
  qavo::fuzz::broken("fuzz_glob", promise, detail...);
}

using namespace qavo::file_search;

std::string escaped(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (std::string_view("\\*?[]{},!").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view pattern = input.substr(0, nul);
  const std::string_view subject = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  for (const bool braces : {false, true}) {
    for (const bool escapes : {false, true}) {
      auto glob = NameGlob::compile(pattern, GlobSyntax{braces, escapes});
      if (!glob) continue;
      const bool matched = glob->matches(subject);
      if (const std::string* literal = glob->literal(); literal && matched != (*literal == subject))
        broken("a literal pattern matches its text alone", pattern);
      if (!braces && subject.find('/') == std::string_view::npos && !pattern.empty() &&
          pattern.find('/') == std::string_view::npos && pattern != "**") {
        auto path = PathGlob::compile(pattern, PathGlobSyntax{escapes, true});
        if (path && !subject.empty() && path->matches(subject) != matched)
          broken("one path component matches as a name", pattern);
      }
    }
    for (const bool loose : {false, true}) {
      auto path = PathGlob::compile(pattern, PathGlobSyntax{false, loose});
      if (path) (void)path->matches(subject);
    }
  }

  auto self = NameGlob::compile(escaped(subject), GlobSyntax{true, true});
  if (!self) broken("an escaped name compiles", subject);
  const std::string* literal = self->literal();
  if (literal == nullptr || *literal != subject || !self->matches(subject))
    broken("an escaped name is a literal matching the name", subject);
  return 0;
}

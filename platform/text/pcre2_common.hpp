#pragma once
// What Regex and platform/file_search's LineSearcher share of PCRE2: the
// compile options, the bounds on one search and owners for the library's
// objects. Used by those two only.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <memory>
#include <string>

namespace qavo::text::pcre2_common {

// Bounds on one search. The match limit counts backtracking steps per start
// position (PCRE2's own default); the depth and heap limits bound the
// interpreter's backtracking memory, which the library would otherwise let
// grow to gigabytes.
inline constexpr uint32_t kMatchLimit = 10'000'000;
inline constexpr uint32_t kDepthLimit = 1'000'000;
inline constexpr uint32_t kHeapLimitKib = 256 * 1024;

// UTF with MATCH_INVALID_UTF: subjects are not checked up front and
// ill-formed bytes simply never match, so grepping arbitrary bytes is safe.
// NEVER_BACKSLASH_C keeps \C (one code unit) from splitting characters.
inline constexpr uint32_t kCompileOptions =
    PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C;

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
};
struct CompileContextDeleter {
  void operator()(pcre2_compile_context* cc) const { pcre2_compile_context_free(cc); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;

// The match context with the bounds above, shared by every search of every
// thread: PCRE2 only reads a match context while matching.
pcre2_match_context* match_context();

// The library's text for an error code.
std::string message(int code);

}  // namespace qavo::text::pcre2_common

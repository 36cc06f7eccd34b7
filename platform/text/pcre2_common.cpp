/*
 * Builds the match context that searches share, on first use, and turns PCRE2 error codes into
 * text.
 */
#include "platform/text/pcre2_common.hpp"

#include <fmt/format.h>

namespace qavo::text::pcre2_common {
namespace {
struct MatchContextDeleter {
  void operator()(pcre2_match_context* mc) const { pcre2_match_context_free(mc); }
};
}  // namespace

pcre2_match_context* match_context() {
  // Initialised once even if threads race here; the static keeps ownership, so callers must not
  // free the pointer.
  static const std::unique_ptr<pcre2_match_context, MatchContextDeleter> ctx = [] {
    std::unique_ptr<pcre2_match_context, MatchContextDeleter> c(pcre2_match_context_create(nullptr));
    pcre2_set_match_limit(c.get(), kMatchLimit);
    pcre2_set_depth_limit(c.get(), kDepthLimit);
    pcre2_set_heap_limit(c.get(), kHeapLimitKib);
    return c;
  }();
  return ctx.get();
}

std::string message(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  // Negative for an unknown code or a text too long for the buffer; otherwise the length without
  // the NUL.
  if (n < 0) return fmt::format("error {}", code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace qavo::text::pcre2_common

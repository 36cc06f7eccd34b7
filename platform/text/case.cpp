#include "platform/text/case.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>

#include <climits>

namespace qavo::text {
namespace {

using MapFn = void (*)(const char*, uint32_t, icu::StringPiece, icu::ByteSink&, icu::Edits*, UErrorCode&);

// ICU lengths are 32-bit. A text too long for one call is mapped in pieces
// cut at character boundaries; only a sigma right at a cut could lose its
// word context, at gigabyte offsets.
std::string map_case(std::string_view text, MapFn fn) {
  constexpr std::size_t kMaxPiece = INT32_MAX / 2;
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  while (!text.empty()) {
    std::size_t n = text.size() <= kMaxPiece ? text.size() : kMaxPiece;
    while (n < text.size() && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    UErrorCode status = U_ZERO_ERROR;
    std::size_t before = out.size();
    // The root locale ("") gives the language-independent mappings.
    fn("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(n)), sink, nullptr, status);
    if (U_FAILURE(status)) {
      // Only an allocation failure inside ICU gets here: keep the piece as it was.
      out.resize(before);
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string to_lower(std::string_view text) { return map_case(text, &icu::CaseMap::utf8ToLower); }

std::string to_upper(std::string_view text) { return map_case(text, &icu::CaseMap::utf8ToUpper); }

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace qavo::text

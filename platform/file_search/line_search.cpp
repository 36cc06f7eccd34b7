#include "platform/file_search/line_search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/file_search/byte_scan.hpp"
#include "platform/file_search/literal_lines.hpp"
#include "platform/text/pcre2_common.hpp"
#include "platform/text/regex.hpp"

namespace qavo::file_search {

// Searching the whole text: the expression is compiled a second time in
// multi-line mode and run over the text; each match start names a line. A
// match that stays inside its line proves that the line matches on its own;
// one that runs over the line's end is checked against the line alone. A
// line that matches on its own also yields a match at the same place in the
// whole text, as long as nothing in the expression looks past the line's
// edges, which is what the fallback test below rules out.

namespace {

using namespace text::pcre2_common;

// Matches that ran over their line before the rest of a text is searched line
// by line: an expression that spans lines would otherwise rescan the text
// from every line it starts on.
constexpr int kSpillLimit = 16;

// One pair is all a search needs: only where a match starts and ends.
pcre2_match_data* thread_match_data() {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> md(pcre2_match_data_create(1, nullptr));
  return md.get();
}

Code compile_code(std::string_view pattern, uint32_t extra) {
  std::unique_ptr<pcre2_compile_context, CompileContextDeleter> cc(pcre2_compile_context_create(nullptr));
  pcre2_set_newline(cc.get(), PCRE2_NEWLINE_LF);
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  auto ptr = reinterpret_cast<PCRE2_SPTR>(pattern.empty() ? "" : pattern.data());
  Code code(
      pcre2_compile(ptr, pattern.size(), kCompileOptions | extra, &error_code, &error_offset, cc.get()));
  if (code) (void)pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);
  return code;
}

// Whether the expression may mean something else at a line's edges than
// inside a whole text. Conservative: any look-around, subject anchor,
// \K, verb or option group that switches options off.
bool needs_line_mode(std::string_view p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (i + 1 < p.size() && std::strchr("AzZGK", p[i + 1]) != nullptr) return true;
      ++i;
      continue;
    }
    if (p[i] != '(' || i + 1 >= p.size()) continue;
    if (p[i + 1] == '*') return true;
    if (p[i + 1] != '?' || i + 2 >= p.size()) continue;
    std::size_t j = i + 2;
    const char c = p[j];
    if (c == '=' || c == '!' || c == '*' || c == '^') return true;
    if (c == '<' && j + 1 < p.size() && std::strchr("=!*", p[j + 1]) != nullptr) return true;
    while (j < p.size() && std::isalpha(static_cast<unsigned char>(p[j]))) ++j;
    if (j < p.size() && p[j] == '-') return true;
  }
  return false;
}

struct Found {
  bool matched = false;
  std::size_t start = 0, end = 0;
};

Expected<Found> find(const pcre2_code* code, std::string_view subject, std::size_t from) {
  pcre2_match_data* md = thread_match_data();
  auto ptr = reinterpret_cast<PCRE2_SPTR>(subject.empty() ? "" : subject.data());
  int rc = pcre2_match(code, ptr, subject.size(), from, 0, md, match_context());
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
    rc = pcre2_match(code, ptr, subject.size(), from, PCRE2_NO_JIT, md, match_context());
  if (rc == PCRE2_ERROR_NOMATCH) return Found{};
  if (rc < 0) {
    PCRE2_UCHAR buf[256];
    const int n = pcre2_get_error_message(rc, buf, sizeof buf);
    const std::string text =
        n < 0 ? fmt::format("error {}", rc)
              : std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    return std::unexpected(Error(fmt::format("regex match failed: {}", text)));
  }
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  return Found{true, ov[0], ov[1]};
}

// Where one line lies.
struct Line {
  std::size_t start, text_end, next;  // `next`: the following line's start, or the text's size
  bool last;                          // no line follows
};

Line line_from(std::string_view text, std::size_t start) {
  const void* lf = std::memchr(text.data() + start, '\n', text.size() - start);
  if (!lf) return Line{start, text.size(), text.size(), true};
  const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lf) - text.data());
  const std::size_t text_end = at > start && text[at - 1] == '\r' ? at - 1 : at;
  return Line{start, text_end, at + 1, at + 1 >= text.size()};
}

std::size_t count_line_feeds(std::string_view text, std::size_t from, std::size_t to) {
  return count_byte(text.substr(from, to - from), '\n');
}

}  // namespace

struct LineSearcher::Impl {
  Code whole;  // multi-line, over the whole text
  Code line;   // over one line at a time
  bool line_mode = false;
  bool has_dollar = false;
  std::optional<LiteralLines> literals;  // when the expression is only a choice of literals

  Expected<bool> line_matches(std::string_view text, const Line& l) const {
    auto f = find(line.get(), text.substr(l.start, l.text_end - l.start), 0);
    if (!f) return std::unexpected(f.error());
    return f->matched;
  }

  // Every line from `start` on, one match each.
  Expected<void> by_line(std::string_view text, std::size_t start, std::size_t number,
                         std::vector<MatchedLine>& out) const {
    if (start >= text.size()) return {};
    for (;;) {
      const Line l = line_from(text, start);
      auto hit = line_matches(text, l);
      if (!hit) return std::unexpected(hit.error());
      if (*hit) out.push_back(MatchedLine{number, l.start, l.text_end});
      if (l.last) return {};
      start = l.next;
      ++number;
    }
  }

  Expected<void> whole_text(std::string_view text, std::vector<MatchedLine>& out) const {
    std::size_t pos = 0;      // a line start: where the next search begins
    std::size_t counted = 0;  // line feeds before this offset are counted in `number`
    std::size_t number = 0;
    int spills = 0;
    while (pos < text.size()) {
      auto f = find(whole.get(), text, pos);
      if (!f || spills >= kSpillLimit) {
        // Over the engine's limits on the whole text, or spanning lines too often:
        // the rest line by line, whose matches are bounded by a line.
        number += count_line_feeds(text, counted, pos);
        return by_line(text, pos, number, out);
      }
      if (!f->matched) return {};
      std::size_t start = f->start;
      if (start >= text.size()) start = text.size();
      // The line holding the match start.
      const void* before = start > pos ? memrchr(text.data() + pos, '\n', start - pos) : nullptr;
      const std::size_t line_start =
          before ? static_cast<std::size_t>(static_cast<const char*>(before) - text.data()) + 1 : pos;
      if (line_start >= text.size()) return {};  // past a final line feed: no line there
      number += count_line_feeds(text, counted, line_start);
      counted = line_start;
      const Line l = line_from(text, line_start);
      bool hit = f->end <= l.text_end;
      if (!hit) {
        ++spills;
        auto check = line_matches(text, l);
        if (!check) return std::unexpected(check.error());
        hit = *check;
      }
      if (hit) out.push_back(MatchedLine{number, l.start, l.text_end});
      if (l.last) return {};
      pos = l.next;
    }
    return {};
  }
};

Expected<LineSearcher> LineSearcher::compile(std::string_view pattern) {
  // Regex gives the error texts every other search in the system gives.
  if (auto checked = text::Regex::compile(pattern); !checked) return std::unexpected(checked.error());
  auto impl = std::make_shared<Impl>();
  impl->line = compile_code(pattern, 0);
  impl->whole = compile_code(pattern, PCRE2_MULTILINE);
  if (!impl->line) return std::unexpected(Error("regex parse error: the expression does not compile"));
  impl->line_mode = !impl->whole || needs_line_mode(pattern);
  impl->has_dollar = pattern.find('$') != std::string_view::npos;
  impl->literals = LiteralLines::parse(pattern);
  return LineSearcher(std::move(impl));
}

Expected<std::vector<MatchedLine>> LineSearcher::search(std::string_view text) const {
  std::vector<MatchedLine> out;
  if (impl_->literals) {
    const LiteralLines::LineCheck check = [this](std::string_view line) -> Expected<bool> {
      auto f = find(impl_->line.get(), line, 0);
      if (!f) return std::unexpected(f.error());
      return f->matched;
    };
    if (auto done = impl_->literals->search(text, check, out); !done) return std::unexpected(done.error());
    return out;
  }
  // In a text with carriage returns "$" would see them before each line feed.
  const bool by_line =
      impl_->line_mode || (impl_->has_dollar && std::memchr(text.data(), '\r', text.size()) != nullptr);
  auto done = by_line ? impl_->by_line(text, 0, 0, out) : impl_->whole_text(text, out);
  if (!done) return std::unexpected(done.error());
  return out;
}

}  // namespace qavo::file_search

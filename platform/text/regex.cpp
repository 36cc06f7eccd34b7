#include "platform/text/regex.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <type_traits>

#include "platform/base/try.hpp"
#include "platform/text/pcre2_common.hpp"
#include "platform/text/utf8.hpp"

namespace qavo::text {
namespace {

using namespace pcre2_common;

bool is_ascii_word(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_';
}

// Match data is per thread and reused across patterns, grown when a pattern
// has more groups. After a failed search it is dropped, so the backtracking
// frames of a runaway match do not stay allocated.
class ThreadMatchData {
 public:
  pcre2_match_data* get(std::size_t pairs) {
    if (!md_ || pcre2_get_ovector_count(md_.get()) < pairs) {
      md_.reset(pcre2_match_data_create(static_cast<uint32_t>(std::max<std::size_t>(pairs, 16)), nullptr));
    }
    return md_.get();
  }
  void drop() { md_.reset(); }

 private:
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> md_;
};

thread_local ThreadMatchData t_match_data;

static_assert(std::is_same_v<PCRE2_SIZE, std::size_t>, "match_of reads the offsets as size_t");

}  // namespace

struct Regex::Impl {
  std::string pattern;
  std::unique_ptr<pcre2_code, CodeDeleter> code;
  std::size_t capture_count = 0;
  std::map<std::string, std::size_t, std::less<>> names;
};

std::optional<Span> Match::span(std::size_t group) const {
  if (group >= groups_.size()) return std::nullopt;
  return groups_[group];
}

std::optional<std::string_view> Match::group(std::size_t group) const {
  auto s = span(group);
  if (!s) return std::nullopt;
  return subject_.substr(s->start, s->end - s->start);
}

Expected<Regex> Regex::compile(std::string_view pattern, RegexOptions options) {
  std::unique_ptr<pcre2_compile_context, CompileContextDeleter> cc(pcre2_compile_context_create(nullptr));
  pcre2_set_newline(cc.get(), PCRE2_NEWLINE_LF);

  uint32_t flags = kCompileOptions | (options.case_insensitive ? PCRE2_CASELESS : 0);
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  // An empty view may have a null data pointer, which PCRE2 refuses.
  auto pattern_ptr = reinterpret_cast<PCRE2_SPTR>(pattern.empty() ? "" : pattern.data());
  std::unique_ptr<pcre2_code, CodeDeleter> code(
      pcre2_compile(pattern_ptr, pattern.size(), flags, &error_code, &error_offset, cc.get()));
  if (!code) {
    return std::unexpected(
        Error(fmt::format("regex parse error at offset {}: {}", error_offset, message(error_code))));
  }
  // JIT is an optimisation only: a pattern it cannot take runs interpreted.
  (void)pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);

  auto impl = std::make_shared<Impl>();
  impl->pattern.assign(pattern);
  uint32_t captures = 0;
  pcre2_pattern_info(code.get(), PCRE2_INFO_CAPTURECOUNT, &captures);
  impl->capture_count = captures;

  // Name table entries: a two-byte big-endian group number, then the
  // NUL-terminated name. With duplicate names the first entry wins.
  uint32_t name_count = 0, entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(code.get(), PCRE2_INFO_NAMECOUNT, &name_count);
  pcre2_pattern_info(code.get(), PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(code.get(), PCRE2_INFO_NAMETABLE, &table);
  for (uint32_t i = 0; i < name_count; ++i) {
    PCRE2_SPTR entry = table + static_cast<std::size_t>(i) * entry_size;
    std::size_t number = (static_cast<std::size_t>(entry[0]) << 8) | entry[1];
    impl->names.emplace(reinterpret_cast<const char*>(entry + 2), number);
  }
  impl->code = std::move(code);
  return Regex(std::move(impl));
}

std::string Regex::escape(std::string_view literal) {
  std::string out;
  out.reserve(literal.size() * 2);
  for (char ch : literal) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7F) {
      // Control characters by number, so that (?x) or a NUL cannot change them.
      out += fmt::format("\\x{{{:02x}}}", b);
    } else if (b < 0x80 && !is_ascii_word(b)) {
      // Any escaped ASCII non-alphanumeric stands for itself.
      out.push_back('\\');
      out.push_back(ch);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

const std::string& Regex::pattern() const { return impl_->pattern; }

std::size_t Regex::capture_count() const { return impl_->capture_count; }

std::optional<std::size_t> Regex::capture_index(std::string_view name) const {
  auto it = impl_->names.find(name);
  if (it == impl_->names.end()) return std::nullopt;
  return it->second;
}

Expected<bool> Regex::is_match(std::string_view subject) const {
  auto m = QAVO_TRY(find(subject, 0));
  return m.has_value();
}

Expected<std::optional<Match>> Regex::find(std::string_view subject, std::size_t start) const {
  if (start > subject.size()) return std::nullopt;
  std::size_t pairs = impl_->capture_count + 1;
  pcre2_match_data* md = t_match_data.get(pairs);
  auto subject_ptr = reinterpret_cast<PCRE2_SPTR>(subject.empty() ? "" : subject.data());
  int rc = pcre2_match(impl_->code.get(), subject_ptr, subject.size(), start, 0, md, match_context());
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    // The JIT stack is small and fixed; the interpreter keeps its frames on
    // the heap, bounded by the limits above.
    rc =
        pcre2_match(impl_->code.get(), subject_ptr, subject.size(), start, PCRE2_NO_JIT, md, match_context());
  }
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) {
    t_match_data.drop();
    return std::unexpected(Error(fmt::format("regex match failed: {}", message(rc))));
  }

  return match_of(subject, pcre2_get_ovector_pointer(md), pairs, static_cast<std::size_t>(rc));
}

Match Regex::match_of(std::string_view subject, const std::size_t* ov, std::size_t pairs, std::size_t set) {
  Match m;
  m.subject_ = subject;
  m.groups_.resize(pairs);
  for (std::size_t g = 0; g < pairs && g < set; ++g) {
    if (ov[2 * g] == PCRE2_UNSET) continue;
    m.groups_[g] = Span{ov[2 * g], ov[2 * g + 1]};
  }
  // \K inside a lookahead could set a start past the end; PCRE2 refuses such
  // patterns by default, and this keeps the views sound regardless.
  if (m.groups_[0]->start > m.groups_[0]->end) m.groups_[0]->start = m.groups_[0]->end;
  return m;
}

Expected<Regex::PartialFind> Regex::find_partial(std::string_view subject, std::size_t start) const {
  if (start > subject.size()) return PartialFind{};
  std::size_t pairs = impl_->capture_count + 1;
  pcre2_match_data* md = t_match_data.get(pairs);
  auto subject_ptr = reinterpret_cast<PCRE2_SPTR>(subject.empty() ? "" : subject.data());
  // The JIT code is compiled for complete matches only.
  int rc = pcre2_match(impl_->code.get(), subject_ptr, subject.size(), start,
                       PCRE2_PARTIAL_HARD | PCRE2_NO_JIT, md, match_context());
  if (rc == PCRE2_ERROR_NOMATCH) return PartialFind{};
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  if (rc == PCRE2_ERROR_PARTIAL) return PartialFind{std::nullopt, std::max<std::size_t>(ov[0], start)};
  if (rc < 0) {
    t_match_data.drop();
    return std::unexpected(Error(fmt::format("regex match failed: {}", message(rc))));
  }
  return PartialFind{match_of(subject, ov, pairs, static_cast<std::size_t>(rc)), std::nullopt};
}

std::size_t Regex::max_lookbehind() const {
  uint32_t chars = 0;
  pcre2_pattern_info(impl_->code.get(), PCRE2_INFO_MAXLOOKBEHIND, &chars);
  return chars;
}

Expected<std::vector<Match>> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  std::size_t pos = 0;
  std::optional<std::size_t> last_end;
  while (pos <= subject.size()) {
    auto found = QAVO_TRY(find(subject, pos));
    if (!found) break;
    if (found->start() == found->end() && last_end == found->start()) {
      if (pos >= subject.size()) break;
      pos += decode_at(subject, pos).length;
      continue;
    }
    last_end = found->end();
    pos = found->end();
    out.push_back(std::move(*found));
  }
  return out;
}

}  // namespace qavo::text

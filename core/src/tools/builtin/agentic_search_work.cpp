// The searches of agentic_search. Both walk the workspace with the shared
// walker (ignore files honoured, hidden entries included, a link followed
// only to a regular file inside the workspace). The content search spreads
// over the walk threads as grep does: one expression for all keywords finds
// the candidate lines, and only those are scored keyword by keyword.
#include <algorithm>
#include <any>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <utility>

#include "platform/file_search/byte_scan.hpp"
#include "platform/file_search/file_search.hpp"
#include "platform/file_search/glob.hpp"
#include "platform/file_search/line_search.hpp"
#include "platform/file_search/walk.hpp"
#include "platform/text/case.hpp"
#include "platform/text/chars.hpp"
#include "platform/text/regex.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/whitespace.hpp"
#include "tools/builtin/agentic_search_parts.hpp"
#include "tools/builtin/glob.hpp"

namespace qavo::tools::builtin::agentic_search {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxKeywords = 8;
constexpr std::size_t kMaxLinesPerFile = 20;

constexpr std::array<std::string_view, 72> kStopWords = {
    "a",       "an",   "the",  "is",    "are",   "was",  "were",  "be",    "been",    "being",  "have",
    "has",     "had",  "do",   "does",  "did",   "will", "would", "could", "should",  "may",    "might",
    "shall",   "can",  "need", "dare",  "ought", "how",  "what",  "where", "when",    "why",    "who",
    "which",   "that", "this", "these", "those", "it",   "its",   "in",    "on",      "at",     "to",
    "for",     "of",   "with", "by",    "from",  "up",   "about", "into",  "through", "during", "and",
    "or",      "but",  "not",  "no",    "nor",   "so",   "yet",   "both",  "either",  "work",   "works",
    "working", "find", "get",  "use",   "make",  "look"};

bool is_stop_word(std::string_view word) { return std::ranges::find(kStopWords, word) != kStopWords.end(); }

bool is_word_char(char32_t c) { return text::is_alphanumeric(c) || c == U'_'; }

bool is_ascii(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Each keyword literally, anywhere in a line, ignoring case.
struct Patterns {
  std::vector<text::Regex> each;
  std::vector<std::optional<std::string>> ascii;  // the keyword lower-cased, when it is ASCII
  std::optional<file_search::LineSearcher> any;   // a line that some keyword matches

  // An ASCII line and an ASCII keyword compare byte by byte without case,
  // which is what the expression does for them; anything else asks it.
  // `lowered_line`: the line lower-cased when it is ASCII, else null.
  bool matches(std::size_t k, std::string_view line, const std::string* lowered_line) const {
    if (ascii[k] && lowered_line) return lowered_line->find(*ascii[k]) != std::string::npos;
    return each[k].is_match(line).value_or(false);
  }
};

// A keyword that holds another (ignoring case) adds no line to those the
// other finds, so the expression for any keyword leaves it out.
bool holds_another(const std::vector<std::string>& lowered, std::size_t k) {
  for (std::size_t j = 0; j < lowered.size(); ++j)
    if (j != k && lowered[j].size() < lowered[k].size() && lowered[k].find(lowered[j]) != std::string::npos)
      return true;
  return false;
}

Patterns compile_patterns(const std::vector<std::string>& keywords) {
  Patterns p;
  std::vector<std::string> lowered;
  for (const std::string& keyword : keywords) {
    auto re = text::Regex::compile("(?i)" + text::Regex::escape(keyword));
    if (!re) continue;  // such a keyword is dropped
    p.each.push_back(std::move(*re));
    lowered.push_back(text::to_lower(keyword));
    p.ascii.push_back(is_ascii(keyword) ? std::optional<std::string>(lowered.back()) : std::nullopt);
  }
  std::string alternatives;
  for (std::size_t k = 0; k < lowered.size(); ++k) {
    if (holds_another(lowered, k)) continue;
    alternatives += (alternatives.empty() ? "" : "|") + p.each[k].pattern().substr(4);
  }
  if (!p.each.empty()) {
    if (auto any = file_search::LineSearcher::compile("(?i)(?:" + alternatives + ")"))
      p.any = std::move(*any);
  }
  return p;
}

struct Walk {
  file_search::Walker walker;
  std::optional<file_search::NameGlob> filter;
  std::string within;  // the real root, where links may lead
};

Walk open_walk(const SearchRequest& request) {
  std::error_code ec;
  const fs::path real = fs::canonical(request.root, ec);
  std::string within = ec ? request.root.lexically_normal().string() : real.string();
  const file_search::WalkOptions options{.honour_ignore_files = true, .confine = within};
  Walk w{.walker = file_search::Walker(request.root.string(), options),
         .filter = {},
         .within = std::move(within)};
  if (request.include) {
    if (auto glob = file_search::NameGlob::compile(*request.include, file_search::GlobSyntax{true, true}))
      w.filter = std::move(*glob);
  }
  return w;
}

// Where each line of a text begins; a final line feed starts no line.
std::vector<std::size_t> line_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  std::size_t at = 0;
  while (at < text.size()) {
    starts.push_back(at);
    const void* lf = std::memchr(text.data() + at, '\n', text.size() - at);
    if (!lf) break;
    at = static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) + 1;
  }
  return starts;
}

std::string_view line_at(std::string_view text, const std::vector<std::size_t>& starts, std::size_t i) {
  const std::size_t begin = starts[i];
  std::size_t end = i + 1 < starts.size() ? starts[i + 1] - 1 : text.size();
  if (end > begin && text[end - 1] == '\n') --end;
  if (end > begin && text[end - 1] == '\r') --end;
  return text.substr(begin, end - begin);
}

std::size_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  const std::size_t feeds = file_search::count_byte(text, '\n');
  return text.back() == '\n' ? feeds : feeds + 1;
}

// The line that starts at `begin`, as line_at cuts it, and where the next
// one starts (the text's size when none does).
std::pair<std::string_view, std::size_t> line_from(std::string_view text, std::size_t begin) {
  const void* lf = std::memchr(text.data() + begin, '\n', text.size() - begin);
  const std::size_t at =
      lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) : text.size();
  std::size_t end = at;
  if (end > begin && text[end - 1] == '\r') --end;
  return {text.substr(begin, end - begin), lf ? at + 1 : text.size()};
}

// Where the line before the one starting at `begin` (> 0) starts.
std::size_t previous_line(std::string_view text, std::size_t begin) {
  const void* lf = begin > 1 ? memrchr(text.data(), '\n', begin - 1) : nullptr;
  return lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) + 1 : 0;
}

struct ScoredLine {
  std::size_t index;  // 0-based
  std::size_t start;  // where it begins in the text
  unsigned hits;
};

// Only the lines around the chosen ones are cut, not every line of the file.
std::vector<MatchLine> match_lines(std::string_view text, const std::vector<ScoredLine>& lines,
                                   std::size_t context) {
  std::vector<MatchLine> out;
  std::vector<std::size_t> before;
  for (const ScoredLine& l : lines) {
    MatchLine m;
    auto [line, next] = line_from(text, l.start);
    m.text = line;
    m.line_number = l.index + 1;
    before.clear();
    for (std::size_t at = l.start; before.size() < std::min(l.index, context);)
      before.push_back(at = previous_line(text, at));
    for (auto it = before.rbegin(); it != before.rend(); ++it)
      m.context_before.emplace_back(line_from(text, *it).first);
    for (std::size_t i = 0; i < context && next < text.size(); ++i) {
      auto [after, following] = line_from(text, next);
      m.context_after.emplace_back(after);
      next = following;
    }
    out.push_back(std::move(m));
  }
  return out;
}

// One file's score and the lines worth showing, or nothing when no keyword
// matches after all or when it scores no higher than `bar` (which only a
// file that cannot enter the best any more scores no higher than). Runs on
// the thread that searched the file.
std::optional<FileMatch> score(file_search::FileHits& hits, const Patterns& patterns,
                               const SearchRequest& request, float bar) {
  std::vector<ScoredLine> lines;
  unsigned found = 0;   // one bit per keyword
  std::string lowered;  // one buffer for every line
  for (const file_search::MatchedLine& m : hits.lines) {
    const std::string_view line = std::string_view(hits.text).substr(m.start, m.end - m.start);
    const bool ascii = is_ascii(line);
    if (ascii) {
      lowered.assign(line);
      for (char& c : lowered) c = ascii_lower(c);
    }
    unsigned count = 0;
    for (std::size_t k = 0; k < patterns.each.size(); ++k) {
      if (patterns.matches(k, line, ascii ? &lowered : nullptr)) {
        ++count;
        found |= 1u << k;
      }
    }
    if (count > 0) lines.push_back({m.number, m.start, count});
  }
  if (lines.empty()) return std::nullopt;
  std::ranges::stable_sort(lines, std::greater<>{}, &ScoredLine::hits);
  if (lines.size() > kMaxLinesPerFile) lines.resize(kMaxLinesPerFile);
  std::ranges::sort(lines, {}, &ScoredLine::index);

  FileMatch match;
  match.file_kind = file_kind(hits.path);
  const float coverage = static_cast<float>(std::popcount(found)) / static_cast<float>(patterns.each.size());
  const float density =
      static_cast<float>(lines.size()) / std::sqrt(static_cast<float>(count_lines(hits.text)));
  match.relevance = coverage * density * weight(match.file_kind);
  if (match.relevance <= bar) {
    hits.text.clear();  // held no longer while the file waits for its turn
    return std::nullopt;
  }
  match.matches = match_lines(hits.text, lines, request.context_lines);
  const bool parsed = request.parsers && request.parsers->find_parser(hits.path) != nullptr;
  if (request.keep_text && !parsed) match.plain_text = std::move(hits.text);
  hits.text.clear();
  match.path = std::move(hits.path);
  return match;
}

// The best files so far, best first; equal scores keep walk order (a
// newcomer goes after them, and a full list takes it only when it beats
// the last).
class Best {
 public:
  explicit Best(std::size_t max) : max_(max) {}

  void add(FileMatch match) {
    const auto place =
        std::ranges::upper_bound(best_, match.relevance, std::greater<>{}, &FileMatch::relevance);
    if (static_cast<std::size_t>(place - best_.begin()) >= max_) return;
    best_.insert(place, std::move(match));
    if (best_.size() > max_) best_.pop_back();
    if (best_.size() == max_) bar_.store(best_.back().relevance, std::memory_order_relaxed);
  }

  // A file that scores no higher than this is turned away; the bar only rises.
  float bar() const { return bar_.load(std::memory_order_relaxed); }

  std::vector<FileMatch> take() && { return std::move(best_); }

 private:
  std::size_t max_;
  std::vector<FileMatch> best_;
  std::atomic<float> bar_ = -std::numeric_limits<float>::infinity();
};

}  // namespace

FileKind file_kind(const fs::path& path) {
  static constexpr std::array<std::string_view, 12> code = {"c",  "h",   "rs",  "py",  "ts",  "js",
                                                            "go", "tsx", "jsx", "cpp", "hpp", "java"};
  static constexpr std::array<std::string_view, 6> config = {"yml", "ini", "toml", "yaml", "json", "conf"};
  static constexpr std::array<std::string_view, 4> docs = {"md", "txt", "rst", "adoc"};
  std::string ext = path.extension().string();
  if (ext.size() < 2) return FileKind::File;
  const std::string_view e = std::string_view(ext).substr(1);
  if (std::ranges::find(code, e) != code.end()) return FileKind::Code;
  if (std::ranges::find(config, e) != config.end()) return FileKind::Config;
  if (std::ranges::find(docs, e) != docs.end()) return FileKind::Docs;
  return FileKind::File;
}

std::string_view label(FileKind kind) {
  switch (kind) {
    case FileKind::Code: return "code";
    case FileKind::Config: return "config";
    case FileKind::Docs: return "docs";
    case FileKind::File: return "file";
  }
  return "file";
}

float weight(FileKind kind) {
  switch (kind) {
    case FileKind::Code: return 1.2f;
    case FileKind::Config: return 1.0f;
    case FileKind::Docs: return 0.9f;
    case FileKind::File: return 0.8f;
  }
  return 0.8f;
}

std::vector<std::string> extract_keywords(std::string_view query) {
  const std::vector<std::string_view> words = text::split_whitespace(query);
  std::vector<std::string> out;
  if (words.size() >= 2)
    for (std::size_t i = 0; i + 1 < words.size(); ++i)
      out.push_back(std::string(words[i]) + " " += words[i + 1]);
  for (std::string_view word : words) {
    std::string w = text::to_lower(text::trim_if(word, [](char32_t c) { return !is_word_char(c); }));
    if (w.size() > 2 && !is_stop_word(w)) out.push_back(std::move(w));
  }
  std::vector<std::string> unique;
  for (std::string& k : out) {
    if (unique.size() == kMaxKeywords) break;
    if (std::ranges::find(unique, k) == unique.end()) unique.push_back(std::move(k));
  }
  return unique;
}

Expected<std::vector<FileMatch>> search_workspace(const SearchRequest& request) {
  const Patterns patterns = compile_patterns(request.keywords);
  if (!patterns.any) return std::vector<FileMatch>{};
  Walk walk = open_walk(request);

  file_search::FileSearchOptions options;
  options.name_filter = walk.filter ? &*walk.filter : nullptr;
  options.threads = walk_threads();
  options.spawn = spawn_walk_helper;
  options.max_file_size = kMaxPlainFileBytes;
  options.links_within = walk.within;
  if (request.parsers) {
    // A document a parser reads is searched in its text; any other file as
    // plain text, so that a parser for one format never hides the code.
    options.text_of = [parsers = request.parsers](const file_search::WalkEntry& entry) {
      return parsers->parse_file(entry.path);
    };
  }
  Best best(request.max_files);
  // Files scored on other threads are turned away early, before their lines are cut.
  options.prepare = [&patterns, &request, &best](file_search::FileHits& hits) {
    if (request.unreadable.covers(hits.path)) {
      hits.text.clear();
      hits.note = std::optional<FileMatch>();
      return;
    }
    hits.note = score(hits, patterns, request, best.bar());
  };
  const std::function<bool(file_search::FileHits&)> on_file = [&best](file_search::FileHits& hits) {
    if (auto& match = std::any_cast<std::optional<FileMatch>&>(hits.note)) best.add(std::move(*match));
    return true;
  };
  if (auto done = file_search::search_files(walk.walker, *patterns.any, on_file, options); !done)
    return std::unexpected(std::move(done.error()));
  return std::move(best).take();
}

std::vector<EvidenceRegion> monte_carlo_sample(const std::vector<FileMatch>& pool, std::size_t max_regions) {
  std::vector<EvidenceRegion> regions;
  for (const FileMatch& file : pool) {
    if (file.matches.empty() || !file.plain_text) continue;
    const std::string_view text = *file.plain_text;
    const std::vector<std::size_t> starts = line_starts(text);
    const std::size_t n = starts.size();
    if (n == 0) continue;
    const float h = static_cast<float>(file.matches.size());
    const float sigma = std::max(5.0f - 20.0f * h / static_cast<float>(n), 2.0f);
    const auto reach = static_cast<std::size_t>(std::floor(3.0f * sigma));
    EvidenceRegion region;
    region.path = file.path;
    region.relevance = file.relevance;
    region.file_kind = file.file_kind;
    std::set<std::size_t> taken;
    for (const MatchLine& m : file.matches) {
      const std::size_t hit = m.line_number;  // 1-based
      const std::size_t first = hit > reach + 1 ? hit - reach - 1 : 0;
      for (std::size_t i = first; i < std::min(n, hit + reach); ++i) {
        if (!taken.insert(i).second) continue;
        const std::size_t d = i + 1 > hit ? i + 1 - hit : hit - i - 1;
        const float df = static_cast<float>(d);
        region.samples.push_back({.text = std::string(line_at(text, starts, i)),
                                  .line_number = i + 1,
                                  .distance = d,
                                  .weight = std::exp(-df * df / (2.0f * sigma * sigma))});
      }
    }
    std::ranges::sort(region.samples, {}, &SampledLine::line_number);
    float sum = 0;
    for (const SampledLine& s : region.samples) sum += s.weight;
    region.evidence_score =
        sum * region.relevance / std::max(std::sqrt(static_cast<float>(region.samples.size())), 1.0f);
    regions.push_back(std::move(region));
  }
  std::ranges::stable_sort(regions, std::greater<>{}, &EvidenceRegion::evidence_score);
  if (regions.size() > max_regions) regions.resize(max_regions);
  return regions;
}

std::vector<std::string> find_matching_files(const SearchRequest& request, std::size_t max_paths) {
  const Patterns patterns = compile_patterns(request.keywords);
  std::vector<std::string> out;
  if (patterns.each.empty()) return out;
  Walk walk = open_walk(request);
  while (auto entry = walk.walker.next()) {
    if (entry->kind == file_search::EntryKind::Symlink) {
      if (!file_search::open_linked_file(*entry, walk.within)) continue;
    } else if (entry->kind != file_search::EntryKind::File) {
      continue;
    }
    if (walk.filter && !walk.filter->matches(entry->name())) continue;
    const std::string_view name = text::is_valid_utf8(entry->name()) ? entry->name() : std::string_view();
    const bool hit = std::ranges::any_of(
        patterns.each, [&](const text::Regex& re) { return re.is_match(name).value_or(false); });
    if (!hit || request.unreadable.covers(entry->path)) continue;
    out.push_back(std::move(entry->path));
    if (out.size() >= max_paths) break;
  }
  return out;
}

}  // namespace qavo::tools::builtin::agentic_search

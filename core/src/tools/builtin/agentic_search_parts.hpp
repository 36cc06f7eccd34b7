#pragma once
// The parts of agentic_search, each a plain function over its inputs, so
// that the ranking and the reports can be tested apart from the tool.
// search_workspace and find_matching_files block: run them on the pool.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document_parser/document_parser_registry.hpp"
#include "platform/base/error.hpp"
#include "tools/tool_context.hpp"

namespace qavo::tools::builtin::agentic_search {

// Files larger than this are not read as plain text.
inline constexpr std::size_t kMaxPlainFileBytes = 1 << 20;

enum class FileKind { Code, Config, Docs, File };
// By the extension, compared exactly.
FileKind file_kind(const std::filesystem::path& path);
std::string_view label(FileKind kind);
float weight(FileKind kind);

struct MatchLine {
  std::string text;
  std::vector<std::string> context_before;
  std::vector<std::string> context_after;
  std::size_t line_number = 0;  // 1-based
};

struct FileMatch {
  std::string path;                // the root joined with the path below it
  std::vector<MatchLine> matches;  // ascending line numbers, at most 20
  float relevance = 0;
  FileKind file_kind = FileKind::File;
  // The text searched, kept only when asked for and read as plain text.
  std::optional<std::string> plain_text;
};

struct SampledLine {
  std::string text;
  std::size_t line_number = 0;  // 1-based
  std::size_t distance = 0;     // to the hit that took the line
  float weight = 0;
};

struct EvidenceRegion {
  std::string path;
  float relevance = 0;
  FileKind file_kind = FileKind::File;
  std::vector<SampledLine> samples;  // ascending line numbers
  float evidence_score = 0;
};

// At most 8: adjacent word pairs, then the words that are no stop words.
std::vector<std::string> extract_keywords(std::string_view query);

struct SearchRequest {
  std::filesystem::path root;  // the workspace, canonical
  std::vector<std::string> keywords;
  std::size_t max_files = 10;
  std::optional<std::string> include;  // a file-name glob; an invalid one filters nothing
  std::size_t context_lines = 2;
  std::shared_ptr<const document_parser::DocumentParserRegistry> parsers;
  bool keep_text = false;  // fill FileMatch::plain_text
  ReadDenials unreadable;  // files a read deny rule covers: never reported
};

// The best files, at most max_files; fails only when a match runs past the
// engine's limits.
Expected<std::vector<FileMatch>> search_workspace(const SearchRequest& request);
// Weighted windows around the hits of the files with a plain text, best first.
std::vector<EvidenceRegion> monte_carlo_sample(const std::vector<FileMatch>& pool, std::size_t max_regions);
// Files whose name a keyword matches, in walk order; the walk stops once
// the list holds max_paths (so 0 still gives one).
std::vector<std::string> find_matching_files(const SearchRequest& request, std::size_t max_paths);

std::string format_results(const std::vector<FileMatch>& files, std::string_view query);
std::string format_deep_results(const std::vector<EvidenceRegion>& regions, std::string_view query);

}  // namespace qavo::tools::builtin::agentic_search

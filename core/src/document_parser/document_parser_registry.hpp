#pragma once
// Document parsers, supplied by the embedding application, and the registry
// that finds one for a file by its extension. Tools that turn documents into
// text reach the registry through ToolContext::document_parsers. A registry
// is filled before it is shared and only read afterwards; its parsers are
// called from several threads at once.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.hpp"

namespace qavo::document_parser {

class DocumentParser {
 public:
  virtual ~DocumentParser() = default;
  // Named in log lines.
  virtual std::string name() const = 0;
  // The file extensions (without the dot, any case) it is registered under.
  virtual std::vector<std::string> extensions() const = 0;
  // The text of the document at `path`.
  virtual Expected<std::string> parse(const std::filesystem::path& path) const = 0;
  // Whether it takes a file that no extension entry names.
  virtual bool can_parse(const std::filesystem::path& path) const = 0;
  // The largest file it takes, in bytes.
  virtual std::uint64_t max_file_size() const = 0;
};

class DocumentParserRegistry {
 public:
  // Indexes the parser under its lower-cased extensions (a later parser
  // takes an extension over) and appends it to the can_parse scan.
  void register_parser(std::shared_ptr<const DocumentParser> parser);

  // The parser of the path's extension, else the first that can_parse it.
  std::shared_ptr<const DocumentParser> find_parser(const std::filesystem::path& path) const;
  // The parser's text for the file; nothing when no parser takes it, the
  // file exceeds the parser's limit or the parser fails (logged).
  std::optional<std::string> parse_file(const std::filesystem::path& path) const;

 private:
  std::vector<std::shared_ptr<const DocumentParser>> parsers_;
  std::map<std::string, std::shared_ptr<const DocumentParser>, std::less<>> by_extension_;
};

}  // namespace qavo::document_parser

#pragma once
// Reading a converted configuration document as a record, with failures
// that say where they are. The document never existed as text that the
// user wrote, so a line and column of it would mean nothing: a failure
// names the place as a path into the document instead
// ("missing field `id` at providers[0].models[1]").
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/read.hpp"
#include "platform/json/write.hpp"

namespace qavo::config {

// The path of the value that each line of json::pretty(doc) belongs to:
// "" for the root, then "defaultModel", "providers", "providers[0]",
// "providers[0].name" ...; a closing bracket's line belongs to its container.
std::vector<std::string> pretty_line_paths(const json::Value& doc);

// The message of a failure read from json::pretty(doc), with the text's line
// and column replaced by the path of that line (nothing for the root).
std::string located_message(const json::Error& e, const std::vector<std::string>& paths);

// `doc` read as T; a failure gives its located message.
template <class T>
std::expected<T, std::string> read_document(const json::Value& doc) {
  const std::string text = json::pretty(doc);
  auto out = json::from_text<T>(text);
  if (out) return std::move(*out);
  return std::unexpected(located_message(out.error(), pretty_line_paths(doc)));
}

}  // namespace qavo::config

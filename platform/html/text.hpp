#pragma once
// HTML to plain text without decoration: paragraphs and headings as plain
// blocks separated by a blank line, list items with "* " or "N. " markers,
// block quotes indented by two blanks, link and image text without
// addresses, pre blocks verbatim, table rows with cells separated by " | "
// (aligned when the table fits), words wrapped at a line width (a word
// longer than the width keeps a line of its own). Scripts, styles and the
// head are dropped.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/html/document.hpp"

namespace qavo::html {

// The plain text of a whole page wrapped at `width` columns (at least 1),
// without trailing line ends; fails when the page cannot be parsed
// (Document::parse).
Expected<std::string> html_to_plain_text(std::string_view html, std::size_t width);
// The same for the subtree of a parsed node.
std::string node_to_plain_text(Node node, std::size_t width);

}  // namespace qavo::html

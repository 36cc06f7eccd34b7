#pragma once
// HTML to Markdown: ATX headings, paragraphs, [links](url), nested "*" and
// "1." lists, *emphasis*, **strong** and ~~struck~~ text, `code` spans and
// fenced pre blocks, "> " block quotes, pipe tables (the first row as the
// head), ![images](src) and hard line breaks; Markdown punctuation in text
// is escaped. Scripts, styles, templates and the head are dropped; white
// space collapses as browsers collapse it outside pre.
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/html/document.hpp"

namespace qavo::html {

// The Markdown of a whole page, without trailing line ends; fails when the
// page cannot be parsed (Document::parse).
Expected<std::string> html_to_markdown(std::string_view html);
// The Markdown of the subtree of a parsed node.
std::string node_to_markdown(Node node);

}  // namespace qavo::html

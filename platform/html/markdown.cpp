/*
 * Parses a page and renders its tree from the root as unwrapped Markdown; a parse error is passed
 * on unchanged.
 */
#include "platform/html/markdown.hpp"

#include "platform/html/renderer.hpp"

namespace qavo::html {

Expected<std::string> html_to_markdown(std::string_view html) {
  auto doc = Document::parse(html);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return node_to_markdown(doc->root());
}

std::string node_to_markdown(Node node) { return render(node, RenderStyle::Markdown, 0); }

}  // namespace qavo::html

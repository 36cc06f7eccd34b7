/*
 * Parses a page and renders its root, or renders a given node, in the renderer's plain style.
 */
#include "platform/html/text.hpp"

#include <algorithm>

#include "platform/html/renderer.hpp"

namespace qavo::html {

Expected<std::string> html_to_plain_text(std::string_view html, std::size_t width) {
  auto doc = Document::parse(html);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return node_to_plain_text(doc->root(), width);
}

std::string node_to_plain_text(Node node, std::size_t width) {
  // A width of 0 becomes 1 here, for both entry points.
  return render(node, RenderStyle::Plain, std::max<std::size_t>(width, 1));
}

}  // namespace qavo::html

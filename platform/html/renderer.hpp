#pragma once
// The shared engine of the Markdown and plain-text converters.
#include <cstddef>
#include <string>

#include "platform/html/document.hpp"

namespace qavo::html {

enum class RenderStyle {
  Markdown,  // markers for emphasis, links, code, headings; no wrapping
  Plain,     // text only, wrapped at the width
};

// Renders the subtree of `node`; `width` 0 means no wrapping.
std::string render(Node node, RenderStyle style, std::size_t width);

}  // namespace qavo::html

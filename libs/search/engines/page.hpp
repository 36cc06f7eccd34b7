#pragma once
// What the result-page parsers share: parsing a page, compiling their
// selectors, the trimmed text of an element.
#include <functional>
#include <string>
#include <string_view>

#include "libs/search/error.hpp"
#include "libs/search/result.hpp"
#include "platform/html/document.hpp"
#include "platform/html/selector.hpp"

namespace qavo::search::page {

// The page as a document; Parse when the parser cannot take it.
SearchExpected<html::Document> parse(std::string_view html);

// Parse "Invalid CSS selector '{}': {}" when `selector` does not compile.
SearchExpected<html::Selector> compile(std::string_view selector);

// All text below the node in document order, white space at both ends removed.
std::string text_of(html::Node node);

// text_of the first match of `selector` below `scope`; empty when none matches.
std::string first_text(html::Node scope, const html::Selector& selector);

// How a page lays out its hits: each element matching `result` holds a
// title link and a snippet.
struct LinkedHits {
  std::string_view result;
  std::string_view title_link;
  std::string_view snippet;
};

// One hit per result element with a title link: the link's text as title,
// `url_of(link)` as address, the snippet's text as content; hits without a
// title or an address are dropped.
SearchExpected<Hits> linked_hits(std::string_view html, const LinkedHits& layout,
                                 const std::function<std::string(html::Node link)>& url_of);

}  // namespace qavo::search::page

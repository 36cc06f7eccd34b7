// libFuzzer harness of the HTML layer: the document parser, the CSS
// selectors the search engines use, and the Markdown and plain-text
// converters. Besides surviving any input (within libFuzzer's time limit:
// the parse-cost estimate must refuse what would build slowly):
// - what the converters write is valid UTF-8, whatever bytes came in;
// - a selector's first match is its first match in document order;
// - a selector text, read from the input's first line, parses or fails
//   without harm, and a parsed one selects without harm.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/html/document.hpp"
#include "platform/html/markdown.hpp"
#include "platform/html/selector.hpp"
#include "platform/html/text.hpp"
#include "platform/text/utf8.hpp"
#include "tests/fuzz/broken.hpp"

namespace {

template <class... Detail>
[[noreturn]] void broken(const char* promise, Detail... detail) {
  qavo::fuzz::broken("fuzz_html", promise, detail...);
}

using namespace qavo::html;

// The selectors of the result-page parsers.
constexpr std::string_view kSelectors[] = {".result",
                                           ".result__title a",
                                           ".result__snippet",
                                           "div.snippet[data-type=\"web\"]",
                                           ".search-snippet-title",
                                           "a[href^=\"http\"]",
                                           ".generic-snippet .content, .snippet-description",
                                           "div.vrwrap, div.rb",
                                           "h3 a, .vr-title a",
                                           ".str-text, .str_info, .space-txt",
                                           "li.res-list",
                                           ".res-desc, .res-richdata",
                                           "ul > li",
                                           "*",
                                           "[id$=x]",
                                           "#main p"};

void check_selector(const Selector& s, const Document& doc) {
  const auto all = s.select(doc.root());
  const Node first = s.select_first(doc.root());
  if (all.empty() != !first || (first && all.front() != first)) broken("first match is the first of all", "");
  for (const Node& n : all)
    if (!s.matches(n)) broken("a selected element matches", "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto doc = Document::parse(input);
  if (!doc) return 0;  // refused as too costly to build

  for (const std::string_view text : kSelectors) {
    auto s = Selector::parse(text);
    if (!s) broken("the engines' selectors parse", text);
    check_selector(*s, *doc);
  }
  if (auto own = Selector::parse(input.substr(0, std::min(input.find('\n'), std::size_t{200})))) {
    check_selector(*own, *doc);
  }

  const std::size_t width = size == 0 ? 120 : 1 + data[0] % 160;
  auto text = html_to_plain_text(input, width);
  if (text && !qavo::text::is_valid_utf8(*text)) broken("plain text is valid UTF-8", *text);
  auto markdown = html_to_markdown(input);
  if (markdown && !qavo::text::is_valid_utf8(*markdown)) broken("Markdown is valid UTF-8", *markdown);
  return 0;
}

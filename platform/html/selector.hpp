#pragma once
// CSS selectors, the subset that result-page scrapers use:
//
//   list      = complex *( "," complex )
//   complex   = compound *( combinator compound )
//   combinator= white space (descendant) / ">" (child)
//   compound  = ( type / "*" ) *subclass / 1*subclass
//   subclass  = "." ident / "#" ident / attribute
//   attribute = "[" ident [ op ( ident / string ) ] "]"   op = "=" / "^=" / "$=" / "*="
//
// Type names and attribute names match without regard to ASCII case,
// attribute values and classes exactly. An operator with an empty value
// ("[href^='']") matches nothing, as in browsers.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/html/document.hpp"

namespace qavo::html {

class Selector {
 public:
  // Compiles a selector list; the error's message says what is wrong and
  // where ("unexpected character '>' at offset 0").
  static Expected<Selector> parse(std::string_view text);

  // Whether the element matches (its ancestors anywhere in the document).
  bool matches(Node element) const;
  // The matching elements strictly below `scope`, in document order.
  std::vector<Node> select(Node scope) const;
  // The first of those; null when none matches.
  Node select_first(Node scope) const;

  struct Compiled;

 private:
  explicit Selector(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
  std::shared_ptr<const Compiled> compiled_;  // immutable: copies share it
};

// Compiles `selector` and selects below `scope`; fails when it does not compile.
Expected<std::vector<Node>> select(Node scope, std::string_view selector);
Expected<Node> select_first(Node scope, std::string_view selector);

}  // namespace qavo::html

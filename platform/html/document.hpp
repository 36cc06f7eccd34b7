#pragma once
// An HTML document parsed the way browsers parse (missing tags implied,
// misnested tags repaired, character references decoded), and `Node`, a
// light handle on one of its nodes. A Node is valid while its Document lives;
// a default Node is the null handle. Every walk here is iterative, so a
// deeply nested page cannot exhaust the stack.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

struct GumboInternalNode;

namespace qavo::html {

enum class NodeKind { Document, Element, Text, Comment };

class Node {
 public:
  Node() = default;
  explicit operator bool() const { return node_ != nullptr; }
  bool operator==(const Node&) const = default;

  NodeKind kind() const;
  bool is_element() const { return node_ && kind() == NodeKind::Element; }
  bool is_text() const { return node_ && kind() == NodeKind::Text; }

  // The lower-case tag name of an element ("div", "my-widget"); empty otherwise.
  std::string tag() const;
  // The value of an attribute (names are matched lower-case); none when absent.
  std::optional<std::string_view> attr(std::string_view name) const;
  // The attribute's value, the empty text when absent.
  std::string_view attr_or_empty(std::string_view name) const { return attr(name).value_or(""); }
  // Whether the white-space separated `class` attribute holds `name`.
  bool has_class(std::string_view name) const;

  // A text node's own text (CDATA and white-space runs included); empty otherwise.
  std::string_view own_text() const;
  // All text below this node joined in document order, untrimmed (the node's
  // own text for a text node).
  std::string text() const;

  // Child nodes of every kind, in order.
  std::vector<Node> children() const;
  // Child elements only, in order.
  std::vector<Node> element_children() const;
  // The parent; null for the document node.
  Node parent() const;
  // Siblings and children by position; null past either end.
  Node first_child() const;
  Node next_sibling() const;
  Node previous_sibling() const;

  // The underlying parser node, for this layer's own walkers.
  const GumboInternalNode* raw() const { return node_; }
  explicit Node(const GumboInternalNode* node) : node_(node) {}

 private:
  const GumboInternalNode* node_ = nullptr;
};

// The next node after `node` in document order within the subtree of
// `scope` (descending first); null at the end. The building block of
// iterative walks.
Node next_in_subtree(Node node, Node scope);

class Document {
 public:
  // Parses any bytes (ill-formed UTF-8 is decoded with replacement
  // characters). Fails for input of 4 GiB and more, and for a page whose tree
  // would take far more time or memory to build than any real page
  // (thousands of nested blocks, formatting tags re-opened in every block).
  static Expected<Document> parse(std::string_view html);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  // The document node (its child is the <html> element).
  Node root() const;
  // The <html> element.
  Node html() const;
  // The <body> element; null when there is none (a frameset page).
  Node body() const;

 private:
  struct State;
  explicit Document(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qavo::html

/*
 * Turns raw HTML bytes into a tree built by the Gumbo parser and gives read access to it through
 * small pointer handles. Parsing first rejects input by size and by estimated cost, then converts
 * it to UTF-8 and builds the tree with an allocator that keeps each block on a list. The converted
 * text, the allocator and the tree share one heap object, so handles and the string views they
 * return last as long as that object. Traversal relies on parent links and child positions instead
 * of recursion.
 */
#include "platform/html/document.hpp"
#include "platform/html/ascii.hpp"

#include <gumbo.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>

#include "platform/html/parse_cost.hpp"
#include "platform/text/utf8.hpp"

namespace qavo::html {

namespace {

// Every block the parser allocates is linked into one list, so the whole
// tree is freed by walking the list. The parser's own tree destructor
// recurses once per nesting level and would overflow the stack on a page of
// deeply nested tags.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  // The next pointer is read before the free because it lives inside the block being released.
  ~Arena() {
    while (head_ != nullptr) {
      Block* next = head_->next;
      std::free(head_);
      head_ = next;
    }
  }

  static void* allocate(void* self, std::size_t size) { return static_cast<Arena*>(self)->take(size); }
  static void deallocate(void* self, void* ptr) { static_cast<Arena*>(self)->give_back(ptr); }

 private:
  // The alignment makes the header size a multiple of the strictest alignment, so the address just
  // past it suits any type, as the parser expects of an allocator.
  struct alignas(std::max_align_t) Block {
    Block* prev;
    Block* next;
  };

  void* take(std::size_t size) {
    auto* block = static_cast<Block*>(std::malloc(sizeof(Block) + size));
    // The parser does not check for null and cannot unwind: stop here.
    if (block == nullptr) std::abort();
    block->prev = nullptr;
    block->next = head_;
    if (head_ != nullptr) head_->prev = block;
    head_ = block;
    return block + 1;
  }

  // Steps back over the header to find the block, then unlinks it in constant time. A block at the
  // front has no predecessor, so the head has to move on, or the destructor would free it a second
  // time.
  void give_back(void* ptr) {
    if (ptr == nullptr) return;
    Block* block = static_cast<Block*>(ptr) - 1;
    if (block->prev != nullptr) block->prev->next = block->next;
    if (block->next != nullptr) block->next->prev = block->prev;
    if (head_ == block) head_ = block->next;
    std::free(block);
  }

  Block* head_ = nullptr;
};

// The node's payload is a union, so the type decides which member may be read; nodes without
// children yield null.
const GumboVector* child_vector(const GumboNode* n) {
  switch (n->type) {
    case GUMBO_NODE_DOCUMENT: return &n->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: return &n->v.element.children;
    default: return nullptr;
  }
}

const GumboVector* attributes(const GumboNode* n) {
  if (n == nullptr || (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE)) return nullptr;
  return &n->v.element.attributes;
}

const GumboNode* child_at(const GumboNode* n, std::size_t index) {
  const GumboVector* children = n == nullptr ? nullptr : child_vector(n);
  if (children == nullptr || index >= children->length) return nullptr;
  return static_cast<const GumboNode*>(children->data[index]);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

// ---- Node ----

NodeKind Node::kind() const {
  // Reads through the pointer unchecked, so the handle must not be null; is_element() and
  // is_text() test that first. CDATA and white-space nodes fall into the default case and count as
  // text.
  switch (node_->type) {
    case GUMBO_NODE_DOCUMENT: return NodeKind::Document;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: return NodeKind::Element;
    case GUMBO_NODE_COMMENT: return NodeKind::Comment;
    default: return NodeKind::Text;
  }
}

std::string Node::tag() const {
  if (!is_element()) return {};
  const GumboElement& el = node_->v.element;
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  // An unknown tag keeps only its source text ("<My-Widget a=1>").
  GumboStringPiece piece = el.original_tag;
  // Narrows the piece in place to the bare name: "<My-Widget a=1>" becomes "My-Widget", which the
  // loop below lowers to "my-widget".
  gumbo_tag_from_original_text(&piece);
  std::string name(piece.data == nullptr ? "" : std::string_view(piece.data, piece.length));
  for (char& c : name) c = ascii_lower(c);
  return name;
}

std::optional<std::string_view> Node::attr(std::string_view name) const {
  const GumboVector* attrs = attributes(node_);
  if (attrs == nullptr) return std::nullopt;
  for (unsigned i = 0; i < attrs->length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(attrs->data[i]);
    if (ascii_iequal(a->name, name)) return std::string_view(a->value);
  }
  return std::nullopt;
}

bool Node::has_class(std::string_view name) const {
  // Without this check an empty name would match a class value with trailing white space: for "a "
  // the last round skips the blank and compares an empty token.
  if (name.empty()) return false;
  std::string_view classes = attr_or_empty("class");
  std::size_t i = 0;
  while (i < classes.size()) {
    while (i < classes.size() && is_ascii_space(classes[i])) ++i;
    std::size_t start = i;
    while (i < classes.size() && !is_ascii_space(classes[i])) ++i;
    if (classes.substr(start, i - start) == name) return true;
  }
  return false;
}

std::string_view Node::own_text() const {
  if (!is_text() || node_->v.text.text == nullptr) return {};
  return node_->v.text.text;
}

std::string Node::text() const {
  std::string out;
  if (!node_) return out;
  // Comments contribute nothing because own_text() is empty for them, while the contents of script
  // and style elements are included. A text node has no children, so the walk ends after its own
  // text.
  for (Node n = *this; n; n = next_in_subtree(n, *this)) out += n.own_text();
  return out;
}

std::vector<Node> Node::children() const {
  std::vector<Node> out;
  const GumboVector* v = node_ == nullptr ? nullptr : child_vector(node_);
  if (v == nullptr) return out;
  out.reserve(v->length);
  for (unsigned i = 0; i < v->length; ++i) out.emplace_back(static_cast<const GumboNode*>(v->data[i]));
  return out;
}

std::vector<Node> Node::element_children() const {
  std::vector<Node> out;
  for (Node c : children()) {
    if (c.is_element()) out.push_back(c);
  }
  return out;
}

Node Node::parent() const { return node_ == nullptr ? Node() : Node(node_->parent); }

Node Node::first_child() const { return Node(child_at(node_, 0)); }

Node Node::next_sibling() const {
  if (node_ == nullptr) return {};
  // The last child asks for an index equal to the length, which child_at() turns into null.
  return Node(child_at(node_->parent, node_->index_within_parent + 1));
}

Node Node::previous_sibling() const {
  if (node_ == nullptr || node_->index_within_parent == 0) return {};
  return Node(child_at(node_->parent, node_->index_within_parent - 1));
}

Node next_in_subtree(Node node, Node scope) {
  if (!node) return {};
  if (Node child = node.first_child()) return child;
  // Climbs until an ancestor has a next sibling, stopping at the scope so that its own siblings
  // are not visited. In <p><b>x</b>y</p> with p as scope, x leads up to b and across to y; from y
  // the climb reaches p and ends.
  while (node && node != scope) {
    if (Node sibling = node.next_sibling()) return sibling;
    node = node.parent();
  }
  return {};
}

// ---- Document ----

struct Document::State {
  std::string buffer;  // the parser's nodes point into it
  Arena arena;
  GumboOptions options = kGumboDefaultOptions;
  GumboOutput* output = nullptr;  // owned by the arena
};

Expected<Document> Document::parse(std::string_view html) {
  if (html.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(Error("HTML document too large to parse"));
  }
  // About a second of tree building and some tens of megabytes of re-created
  // elements; ordinary pages, even large ones, stay far below.
  constexpr ParseCost kLimit{100'000'000, 100'000};
  // Estimated before anything is allocated for the tree. A cost exactly at a limit still passes.
  const ParseCost cost = estimate_parse_cost(html, kLimit);
  if (cost.work > kLimit.work || cost.clones > kLimit.clones) {
    return std::unexpected(Error("HTML nested too deeply to parse"));
  }
  // On the heap so that its address stays fixed when the Document moves: the parser options hold a
  // pointer to the arena inside it.
  auto state = std::make_unique<State>();
  state->buffer = text::to_utf8_lossy(html);
  state->options.allocator = &Arena::allocate;
  state->options.deallocator = &Arena::deallocate;
  state->options.userdata = &state->arena;
  state->options.max_errors = 0;  // parse errors are not reported: keep none
  state->output = gumbo_parse_with_options(&state->options, state->buffer.data(), state->buffer.size());
  // Returning here destroys the state, and the arena frees whatever the parser had allocated.
  if (state->output == nullptr) return std::unexpected(Error("HTML parser failed"));
  return Document(std::move(state));
}

Document::Document(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, since destroying the unique_ptr needs its full
// definition. A moved-from Document holds no state, so its accessors must not be called.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Node Document::root() const { return Node(state_->output->document); }

Node Document::html() const { return Node(state_->output->root); }

Node Document::body() const {
  for (Node c : html().element_children()) {
    // Reading the element member is valid because element_children() returns only elements.
    if (c.raw()->v.element.tag == GUMBO_TAG_BODY) return c;
  }
  return {};
}

}  // namespace qavo::html

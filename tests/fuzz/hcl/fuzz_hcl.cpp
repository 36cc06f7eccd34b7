// libFuzzer harness of the HCL parser. Besides surviving any input, the
// parser must keep these promises, checked on every input:
// - a diagnostic names a place inside the text and says something;
// - every expression's source text is part of the input, and its
//   diagnostic text is the source text (or, for quoted forms, what lies
//   between the quotes);
// - the source text of an attribute's expression parses again, alone, to
//   an expression of the same kind and the same diagnostic text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "platform/hcl/syntax.hpp"
#include "tests/fuzz/broken.hpp"

namespace {

template <class... Detail>
[[noreturn]] void broken(const char* promise, Detail... detail) {
  qavo::fuzz::broken("fuzz_hcl", promise, detail...);
}

using namespace qavo::hcl;

struct Checker {
  std::string_view input;
  bool reparse_parts;  // also parse each inner expression again (small inputs)

  void check(const Expression& e, bool is_key = false) {
    const std::string_view source = e.source_text();
    if (source.empty() || input.find(source) == std::string_view::npos)
      broken("source text is part of the input", source);
    (void)kind_name(e.kind());
    const std::string_view text = e.diagnostic_text();
    const bool quoted = e.kind() == Kind::String || (e.kind() == Kind::Template && source.front() == '"');
    if (quoted && text != source.substr(1, source.size() - 2))
      broken("quoted text lies between the quotes", source);
    if (e.kind() != Kind::String && e.kind() != Kind::Template && text != source)
      broken("diagnostic text is the source text", source);
    if (reparse_parts && !is_key) reparse("x = (" + std::string(source) + "\n)\n", e, true);
    children(e);
  }

  // `text` holds e's source alone (in parentheses when `wrapped`).
  void reparse(const std::string& text, const Expression& e, bool wrapped) {
    auto again = parse_syntax(text);
    const auto* body = std::get_if<Body>(&again);
    if (body == nullptr)
      broken("source text parses again", std::get<Diagnostic>(again).to_string() + "\n" + text);
    if (body->attributes.size() != 1 || !body->blocks.empty())
      broken("source text is one attribute again", text);
    const Expression& parsed = body->attributes[0].expr;
    const Expression& inner = wrapped ? parsed.as<Parenthesis>().inner : parsed;
    if (inner.kind() != e.kind() || inner.diagnostic_text() != e.diagnostic_text())
      broken("source text parses to the same expression", text);
  }

  void parts(const std::vector<TemplatePart>& list) {
    for (const TemplatePart& part : list) {
      if (const auto* i = std::get_if<TemplateInterpolation>(&part.value)) check(i->expr);
      if (const auto* b = std::get_if<TemplateIf>(&part.value)) {
        check(b->condition);
        parts(b->then_parts);
        parts(b->else_parts);
      }
      if (const auto* f = std::get_if<TemplateFor>(&part.value)) {
        check(f->collection);
        parts(f->body);
      }
    }
  }

  void children(const Expression& e) {
    if (const auto* n = e.get_if<Array>()) {
      for (const Expression& x : n->elements) check(x);
    } else if (const auto* n = e.get_if<Object>()) {
      for (const ObjectItem& item : n->items) {
        check(item.key, true);
        check(item.value);
      }
    } else if (const auto* n = e.get_if<Template>()) {
      parts(n->parts);
    } else if (const auto* n = e.get_if<Traversal>()) {
      check(n->base);
      for (const TraversalStep& step : n->steps)
        if (const auto* index = std::get_if<Index>(&step)) check(index->key);
    } else if (const auto* n = e.get_if<FuncCall>()) {
      for (const Expression& x : n->args) check(x);
    } else if (const auto* n = e.get_if<Parenthesis>()) {
      check(n->inner);
    } else if (const auto* n = e.get_if<Conditional>()) {
      check(n->condition);
      check(n->then_expr);
      check(n->else_expr);
    } else if (const auto* n = e.get_if<UnaryOp>()) {
      check(n->operand);
    } else if (const auto* n = e.get_if<BinaryOp>()) {
      check(n->lhs);
      check(n->rhs);
    } else if (const auto* n = e.get_if<ForExpr>()) {
      check(n->collection);
      if (n->key_expr) check(*n->key_expr);
      check(n->value_expr);
      if (n->condition) check(*n->condition);
    } else if (const auto* n = e.get_if<Number>()) {
      (void)n->as_double();
    }
  }

  void body(const Body& b) {
    for (const Attribute& a : b.attributes) {
      check(a.expr);
      reparse("x = " + std::string(a.expr.source_text()) + "\n", a.expr, false);
    }
    for (const Block& block : b.blocks) body(block.body);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto result = parse_syntax(input);
  if (const auto* diagnostic = std::get_if<Diagnostic>(&result)) {
    if (diagnostic->line < 1 || diagnostic->column < 1 || diagnostic->offset > size)
      broken("a diagnostic names a place in the text", diagnostic->to_string());
    if (diagnostic->summary.empty() || diagnostic->detail.empty())
      broken("a diagnostic says what is wrong", diagnostic->to_string());
    return 0;
  }
  Checker{input, size <= 1024}.body(std::get<Body>(result));
  return 0;
}

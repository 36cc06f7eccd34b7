/*
 * Answers questions about a finished expression node: its form, its texts and how its operators
 * are spelled. Forms and operators are looked up in tables by enumerator or variant position, so a
 * table and its declaration must change together. The text accessors return views into data the
 * shared node holds, so a view must not outlive it.
 */
#include "platform/hcl/expression.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace qavo::hcl {

std::string_view kind_name(Kind kind) {
  static constexpr std::array<std::string_view, 14> kNames = {
      "null",
      "boolean",
      "number",
      "string",
      "array",
      "object",
      "template",
      "variable",
      "traversal",
      "function call",
      "parenthesised expression",
      "conditional",
      "operation",
      "for expression",
  };
  return kNames[static_cast<std::size_t>(kind)];
}

Kind Expression::kind() const {
  // The order of detail::Node, with UnaryOp and BinaryOp both operations.
  static constexpr std::array<Kind, std::variant_size_v<detail::Node>> kKinds = {
      Kind::Null,        Kind::Bool,        Kind::Number,    Kind::String,    Kind::Array,
      Kind::Object,      Kind::Template,    Kind::Variable,  Kind::Traversal, Kind::FuncCall,
      Kind::Parenthesis, Kind::Conditional, Kind::Operation, Kind::Operation, Kind::ForExpr,
  };
  // The index can't be cast straight to Kind: ForExpr is alternative 14 of the variant but
  // enumerator 13.
  return kKinds[impl_->node.index()];
}

std::string_view Expression::source_text() const {
  return std::string_view(*impl_->source).substr(impl_->begin, impl_->end - impl_->begin);
}

std::string_view Expression::diagnostic_text() const {
  // Stored text wins, since it is set when no single slice of the source would do.
  if (impl_->text) return *impl_->text;
  return std::string_view(*impl_->source).substr(impl_->text_begin, impl_->text_end - impl_->text_begin);
}

double Number::as_double() const {
  // Integers beyond 2^53 in magnitude may be rounded here.
  if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
  return std::get<double>(value);
}

std::string_view symbol(UnaryOperator op) { return op == UnaryOperator::Not ? "!" : "-"; }

std::string_view symbol(BinaryOperator op) {
  static constexpr std::array<std::string_view, 13> kSymbols = {"*",  "/",  "%",  "+",  "-",  "<", ">",
                                                                "<=", ">=", "==", "!=", "&&", "||"};
  // Indexed by enumerator: LessEqual is 7, which gives "<=".
  return kSymbols[static_cast<std::size_t>(op)];
}

namespace detail {

void wrong_node_access(Kind actual) {
  // The std::string copy supplies the terminating null that %s needs and a string_view doesn't
  // promise.
  std::fprintf(stderr, "hcl::Expression::as: the expression is a %s\n",
               std::string(kind_name(actual)).c_str());
  std::abort();
}

}  // namespace detail
}  // namespace qavo::hcl

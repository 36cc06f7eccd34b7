#pragma once
// The expressions of the HCL native syntax, as the parser yields them.
//
// An `Expression` is an immutable, cheaply copied handle on one node of the
// syntax tree. `kind()` names the form; `get_if<T>()` / `as<T>()` give the
// node struct (Null, Bool, Number, String, Array, Object, Template, Variable,
// Traversal, FuncCall, Parenthesis, Conditional, UnaryOp, BinaryOp, ForExpr).
//
// Texts:
// - `source_text()` is the expression exactly as written in the input, from
//   its first to its last character: `"Bearer ${var.token}"` with its quotes,
//   `<<EOF` through the closing `EOF` line for a heredoc, `a.b[0]`, `-1`.
// - `diagnostic_text()` is the text that stands for the expression when it is
//   not evaluated. A quoted string or template gives what is written between
//   the quotes, byte for byte (escapes and interpolations stay as written:
//   `"Bearer ${var.token}"` gives `Bearer ${var.token}`); a heredoc gives its
//   content lines, each with its line break, without the introducer and
//   closing lines, and for `<<-` with the common leading indentation removed.
//   For every other expression it is `source_text()`. (A String's decoded
//   value is `as<String>().value`.)
//
// Numbers: a literal whose value is a whole number within the signed 64-bit
// range is an integer, however it is written (`1`, `1.0`, `1e3`, `-5`);
// any other value is a double (`1.5`, `1e-3`, `1e400` is +infinity). A minus
// written directly before a number literal is part of the literal, so `-5`
// is a Number and not an operation. The literal as written is
// `source_text()`.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qavo::hcl {

namespace detail {
class Parser;
struct ExpressionImpl;
}  // namespace detail

// The forms an expression can take; UnaryOp and BinaryOp are both Operation.
enum class Kind {
  Null,
  Bool,
  Number,
  String,
  Array,
  Object,
  Template,
  Variable,
  Traversal,
  FuncCall,
  Parenthesis,
  Conditional,
  Operation,
  ForExpr,
};

// "null", "boolean", "number", "string", "array", "object", "template",
// "variable", "traversal", "function call", "parenthesised expression",
// "conditional", "operation", "for expression".
std::string_view kind_name(Kind kind);

class Expression {
 public:
  Kind kind() const;

  // The node struct when the expression is one, else nullptr. Not on a
  // temporary: the node lives as long as its last Expression handle.
  template <class T>
  const T* get_if() const&;
  template <class T>
  const T* get_if() const&& = delete;
  // The node struct; the expression must be one (checked). On a temporary,
  // a copy of the node (nodes hold handles, so copies are cheap).
  template <class T>
  const T& as() const&;
  template <class T>
  T as() const&&;

  std::string_view source_text() const;
  std::string_view diagnostic_text() const;

 private:
  friend class detail::Parser;
  explicit Expression(std::shared_ptr<const detail::ExpressionImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const detail::ExpressionImpl> impl_;  // never null
};

struct Null {};

struct Bool {
  bool value = false;
};

struct Number {
  std::variant<std::int64_t, double> value;

  bool is_integer() const { return std::holds_alternative<std::int64_t>(value); }
  std::int64_t integer() const { return std::get<std::int64_t>(value); }  // is_integer() must hold
  // The value as a double (an integer converted).
  double as_double() const;
};

// A quoted string without interpolations or directives, escapes decoded.
struct String {
  std::string value;
};

// A tuple constructor `[a, b]`.
struct Array {
  std::vector<Expression> elements;
};

// One `key = value` (or `key: value`) of an object constructor. A key written
// as a bare name is a Variable, even `null`, `true` or `false`; a quoted key
// without interpolations is a String; anything else (a parenthesised
// expression, a template, a traversal) is that expression.
struct ObjectItem {
  Expression key;
  Expression value;
};

// An object constructor `{ a = 1, "b" = 2 }`, items in source order
// (duplicate keys are all kept).
struct Object {
  std::vector<ObjectItem> items;
};

struct TemplatePart;

// Literal text of a template: escapes (quoted form) and `$${` / `%%{` decoded;
// in a `<<-` heredoc the indentation is removed. Strip markers (`~`) are
// accepted in interpolations and directives but not applied or recorded:
// nothing here evaluates templates.
struct TemplateLiteral {
  std::string text;
};

// `${ expr }`
struct TemplateInterpolation {
  Expression expr;
};

// `%{ if cond }...%{ else }...%{ endif }`
struct TemplateIf {
  Expression condition;
  std::vector<TemplatePart> then_parts;
  std::vector<TemplatePart> else_parts;
};

// `%{ for key, value in collection }...%{ endfor }`
struct TemplateFor {
  std::optional<std::string> key_var;
  std::string value_var;
  Expression collection;
  std::vector<TemplatePart> body;
};

struct TemplatePart {
  std::variant<TemplateLiteral, TemplateInterpolation, TemplateIf, TemplateFor> value;
};

// A quoted string holding an interpolation or a directive, or any heredoc.
struct Template {
  enum class Form { Quoted, Heredoc, IndentedHeredoc };  // "...", <<EOF, <<-EOF
  Form form = Form::Quoted;
  std::vector<TemplatePart> parts;
};

// A bare name used as a value.
struct Variable {
  std::string name;
};

struct GetAttr {  // .name
  std::string name;
};
struct Index {  // [expr]
  Expression key;
};
struct LegacyIndex {  // .0
  std::uint64_t index = 0;
};
struct AttrSplat {};  // .*
struct FullSplat {};  // [*]
using TraversalStep = std::variant<GetAttr, Index, LegacyIndex, AttrSplat, FullSplat>;

// An expression followed by attribute accesses, indexes and splats:
// `var.list[0].*.name`. Steps in source order.
struct Traversal {
  Expression base;
  std::vector<TraversalStep> steps;
};

// `name(arg, ...)`; `expand_final` when the last argument is followed by `...`.
struct FuncCall {
  std::string name;
  std::vector<Expression> args;
  bool expand_final = false;
};

struct Parenthesis {
  Expression inner;
};

// `condition ? then_expr : else_expr`
struct Conditional {
  Expression condition;
  Expression then_expr;
  Expression else_expr;
};

enum class UnaryOperator {
  Not,     // !
  Negate,  // -
};
// In order of binding, tightest first: * / %, then + -, then < > <= >=,
// then == !=, then &&, then ||.
enum class BinaryOperator {
  Multiply,      // *
  Divide,        // /
  Modulo,        // %
  Add,           // +
  Subtract,      // -
  Less,          // <
  Greater,       // >
  LessEqual,     // <=
  GreaterEqual,  // >=
  Equal,         // ==
  NotEqual,      // !=
  And,           // &&
  Or,            // ||
};
// "!", "-", "*", "<=" ...
std::string_view symbol(UnaryOperator op);
std::string_view symbol(BinaryOperator op);

struct UnaryOp {
  UnaryOperator op;
  Expression operand;
};

struct BinaryOp {
  BinaryOperator op;
  Expression lhs;
  Expression rhs;
};

// `[for k, v in coll : value if cond]` (no key_expr) or
// `{for k, v in coll : key => value... if cond}` (key_expr set).
struct ForExpr {
  std::optional<std::string> key_var;
  std::string value_var;
  Expression collection;
  std::optional<Expression> key_expr;
  Expression value_expr;
  bool grouping = false;  // `...` after the value of an object for
  std::optional<Expression> condition;
};

namespace detail {

using Node = std::variant<Null, Bool, Number, String, Array, Object, Template, Variable, Traversal, FuncCall,
                          Parenthesis, Conditional, UnaryOp, BinaryOp, ForExpr>;

struct ExpressionImpl {
  Node node;
  std::shared_ptr<const std::string> source;  // the whole parsed text
  std::size_t begin = 0;                      // byte range of the expression in `source`
  std::size_t end = 0;
  std::optional<std::string> text;  // diagnostic text when it is not a slice of the source
  std::size_t text_begin = 0;       // otherwise its byte range in `source`
  std::size_t text_end = 0;
  std::size_t depth = 1;  // levels of the tree below and including this node
};

[[noreturn]] void wrong_node_access(Kind actual);

}  // namespace detail

template <class T>
const T* Expression::get_if() const& {
  return std::get_if<T>(&impl_->node);
}

template <class T>
const T& Expression::as() const& {
  const T* node = get_if<T>();
  if (node == nullptr) detail::wrong_node_access(kind());
  return *node;
}

template <class T>
T Expression::as() const&& {
  return static_cast<const Expression&>(*this).as<T>();
}

}  // namespace qavo::hcl

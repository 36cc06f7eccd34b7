/*
 * Checks the expression trees the HCL parser builds: their kinds, structure and recorded text.
 * Sources go through the helper expr, which wraps them as the value of one attribute and returns
 * that attribute's expression. A shared table of forms drives two tests, one on kind and text, one
 * on parsing the recorded text again. Later tests look inside single node types through as<T>(),
 * which dies on the wrong type, and get_if<T>(), which returns null. The last test checks that an
 * expression does not depend on the text it was parsed from.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hcl_test_helpers.hpp"
#include "platform/hcl/parse.hpp"

namespace qavo::hcl {
namespace {

using testing::expr;
using testing::parse_ok;

// Every form of expression: its kind, and the text that stands for it.
// `diagnostic` empty means: the same as the source.
struct Form {
  // Compared whole with source_text(), so it must begin and end with the expression itself,
  // without blanks around it.
  std::string source;
  Kind kind;
  // An empty string is not the same as nullopt here: the row for "" expects a diagnostic text that
  // is really empty.
  std::optional<std::string> diagnostic;  // nullopt: the same as the source
};

// A row added here runs through both table tests. Neighbouring rows mark borders between kinds:
// "-1.5e3" is a number but "- 1" an operation, and a quoted string without interpolation is a
// String while a heredoc without one is still a Template.
const std::vector<Form> kForms = {
    {"null", Kind::Null, std::nullopt},
    {"true", Kind::Bool, std::nullopt},
    {"false", Kind::Bool, std::nullopt},
    {"42", Kind::Number, std::nullopt},
    {"-1.5e3", Kind::Number, std::nullopt},
    {"\"plain\"", Kind::String, "plain"},
    {"\"a\\tb \\u00e9 $${x}\"", Kind::String, "a\\tb \\u00e9 $${x}"},  // between the quotes, as written
    {"\"\"", Kind::String, ""},
    {"[]", Kind::Array, std::nullopt},
    {"[1, \"two\", [3]]", Kind::Array, std::nullopt},
    {"[\n  1, # one\n  2,\n]", Kind::Array, std::nullopt},
    {"{}", Kind::Object, std::nullopt},
    {"{ a = 1, \"b\" = 2, (c) = 3 }", Kind::Object, std::nullopt},
    {"{\n  a = 1\n  b: [1,\n 2]\n}", Kind::Object, std::nullopt},
    {"\"Bearer ${var.token}\"", Kind::Template, "Bearer ${var.token}"},
    {"\"${a}\"", Kind::Template, "${a}"},
    {"\"\\n${ x ~}\\\"\"", Kind::Template, "\\n${ x ~}\\\""},
    {"\"%{ if a }yes%{ else }no%{ endif }\"", Kind::Template, "%{ if a }yes%{ else }no%{ endif }"},
    {"\"${ \"nested ${b}\" }\"", Kind::Template, "${ \"nested ${b}\" }"},
    {"<<EOT\nhello ${name}\nEOT", Kind::Template, "hello ${name}\n"},
    {"<<EOT\nno interpolation\nEOT", Kind::Template, "no interpolation\n"},
    {"<<-EOT\n    a\n      b\n    EOT", Kind::Template, "a\n  b\n"},
    {"var", Kind::Variable, std::nullopt},
    {"snake_case-name", Kind::Variable, std::nullopt},
    {"var.name", Kind::Traversal, std::nullopt},
    {"var.list[0].*.name", Kind::Traversal, std::nullopt},
    {"list[*].id", Kind::Traversal, std::nullopt},
    {"a.0.1", Kind::Traversal, std::nullopt},
    {"f(x)[0]", Kind::Traversal, std::nullopt},
    {"[1, 2][0]", Kind::Traversal, std::nullopt},
    {"env(\"HOME\")", Kind::FuncCall, std::nullopt},
    {"f()", Kind::FuncCall, std::nullopt},
    {"f(\n  a,\n  b,\n)", Kind::FuncCall, std::nullopt},
    {"concat(lists...)", Kind::FuncCall, std::nullopt},
    {"(1 + 2)", Kind::Parenthesis, std::nullopt},
    {"(\n  a\n)", Kind::Parenthesis, std::nullopt},
    {"a ? b : c", Kind::Conditional, std::nullopt},
    {"!a", Kind::Operation, std::nullopt},
    {"-a", Kind::Operation, std::nullopt},
    {"- 1", Kind::Operation, std::nullopt},
    {"1 + 2 * 3", Kind::Operation, std::nullopt},
    {"a == b && c != d || !e", Kind::Operation, std::nullopt},
    {"a <= b", Kind::Operation, std::nullopt},
    {"[for v in list : upper(v)]", Kind::ForExpr, std::nullopt},
    {"[for i, v in list : v if i > 0]", Kind::ForExpr, std::nullopt},
    {"{for k, v in map : k => v}", Kind::ForExpr, std::nullopt},
    {"{for k, v in map : v => k... if k != \"x\"}", Kind::ForExpr, std::nullopt},
    {"[\n  for v in list :\n  v\n]", Kind::ForExpr, std::nullopt},
};

TEST(HclExpression, EachFormHasItsKindSourceAndDiagnosticText) {
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.source);
    const Expression e = expr(form.source);
    EXPECT_EQ(e.kind(), form.kind) << kind_name(e.kind());
    EXPECT_EQ(e.source_text(), form.source);
    // value_or falls back to the source for rows with nullopt.
    EXPECT_EQ(e.diagnostic_text(), form.diagnostic.value_or(form.source));
  }
}

// The source text of an expression is a whole expression again, of the same
// form: the ranges cover exactly what was written.
TEST(HclExpression, SourceTextParsesBackToTheSameForm) {
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.source);
    // The blanks and the comment must stay out of the range. For the heredoc rows this also puts
    // blanks after the closing marker, which must still end the heredoc.
    const Expression e = expr("  " + form.source + "   \n# a comment after it");
    // Parsing the recorded text shows that the range lost nothing, such as a closing bracket or a
    // heredoc's last line.
    const Expression again = expr(std::string(e.source_text()));
    EXPECT_EQ(e.source_text(), form.source);
    EXPECT_EQ(again.kind(), e.kind());
    EXPECT_EQ(again.diagnostic_text(), e.diagnostic_text());
  }
}

TEST(HclExpression, KindNames) {
  EXPECT_EQ(kind_name(Kind::Null), "null");
  EXPECT_EQ(kind_name(Kind::FuncCall), "function call");
  EXPECT_EQ(kind_name(Kind::Parenthesis), "parenthesised expression");
  EXPECT_EQ(kind_name(Kind::ForExpr), "for expression");
}

TEST(HclExpression, BinaryOperatorsFollowPrecedenceAndAssociateLeft) {
  // Each case written with the grouping the parser must find, in parentheses.
  struct Case {
    std::string source;
    std::string grouped;
  };
  // Rows pair neighbouring levels of precedence, or operators of one level to show the left
  // grouping. In "-a.b * 2" the minus takes the whole traversal a.b but not the product. In "-1 +
  // 2" the minus is part of the literal, so it gets no parentheses. Conditionals group to the
  // right instead.
  const std::vector<Case> cases = {
      {"1 + 2 * 3", "(1 + (2 * 3))"},
      {"a - b - c", "((a - b) - c)"},
      {"a / b % c * d", "(((a / b) % c) * d)"},
      {"a + b < c * d", "((a + b) < (c * d))"},
      {"a < b == c > d", "((a < b) == (c > d))"},
      {"a == b && c", "((a == b) && c)"},
      {"a || b && c", "(a || (b && c))"},
      {"!a && -b", "((!a) && (-b))"},
      {"-a.b * 2", "((-a.b) * 2)"},
      {"-1 + 2", "(-1 + 2)"},
      {"a ? b : c ? d : e", "a ? b : (c ? d : e)"},
      {"a || b ? c + d : e", "(a || b) ? (c + d) : e"},
  };
  // Writes the tree back with every operation in parentheses.
  auto show = [](auto& self, const Expression& e) -> std::string {
    // For "1 + 2 * 3" the root is the addition: its left side is a leaf and gives "1", its right
    // side gives "(2 * 3)", and the result is "(1 + (2 * 3))".
    if (const auto* op = e.get_if<BinaryOp>())
      return "(" + self(self, op->lhs) + " " + std::string(symbol(op->op)) + " " + self(self, op->rhs) + ")";
    if (const auto* op = e.get_if<UnaryOp>())
      return "(" + std::string(symbol(op->op)) + self(self, op->operand) + ")";
    if (const auto* c = e.get_if<Conditional>()) {
      // Operations bring their own parentheses, so a part needs them here only when it is itself a
      // conditional. The outermost conditional stays bare, as in "a ? b : (c ? d : e)".
      auto part = [&](const Expression& x) {
        const std::string s = self(self, x);
        return x.kind() == Kind::Conditional ? "(" + s + ")" : s;
      };
      return part(c->condition) + " ? " + part(c->then_expr) + " : " + part(c->else_expr);
    }
    // Whatever is neither an operation nor a conditional is a leaf here and is shown as written.
    return std::string(e.source_text());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // A lambda declared with auto cannot name itself in its body, so it is passed to itself as the
    // first argument.
    EXPECT_EQ(show(show, expr(c.source)), c.grouped);
  }
}

TEST(HclExpression, ObjectKeysAreNamesStringsOrExpressions) {
  const Expression e = expr("{ a = 1, \"b c\" = 2, (k) = 3, null = 4, true: 5, \"${p}q\" = 6, x.y = 7 }");
  const auto& items = e.as<Object>().items;
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(items[0].key.as<Variable>().name, "a");
  EXPECT_EQ(items[1].key.as<String>().value, "b c");
  // The parentheses stay in the tree, which keeps the computed key (k) apart from the bare name k.
  EXPECT_EQ(items[2].key.kind(), Kind::Parenthesis);
  EXPECT_EQ(items[2].key.diagnostic_text(), "(k)");
  EXPECT_EQ(items[3].key.as<Variable>().name, "null");  // a bare name in key position is a name
  EXPECT_EQ(items[4].key.as<Variable>().name, "true");
  EXPECT_EQ(items[5].key.kind(), Kind::Template);
  // A dotted key is parsed as an expression, not joined into one name.
  EXPECT_EQ(items[6].key.kind(), Kind::Traversal);
  EXPECT_EQ(items[6].value.as<Number>().integer(), 7);
  // Duplicate keys are all kept, in order.
  const auto& dup = expr("{ a = 1\n a = 2 }").as<Object>().items;
  // Indexing past the end would be undefined, so the size is asserted before items are read.
  ASSERT_EQ(dup.size(), 2u);
  EXPECT_EQ(dup[1].value.source_text(), "2");
  // `for` is a key like any other unless a name follows it.
  EXPECT_EQ(expr("{ for = 1 }").as<Object>().items[0].key.as<Variable>().name, "for");
  // Here "]" follows instead of a name, so this is a tuple holding the variable `for`, not a for
  // expression.
  EXPECT_EQ(expr("[for]").as<Array>().elements[0].as<Variable>().name, "for");
}

TEST(HclExpression, TraversalStepsInOrder) {
  const Expression e = expr("var.list[0].*.name[*].x.3.4[k]");
  const auto& t = e.as<Traversal>();
  EXPECT_EQ(t.base.as<Variable>().name, "var");
  // `var` is the base and not a step. The nine steps are .list, [0], .*, .name, [*], .x, .3, .4
  // and [k].
  ASSERT_EQ(t.steps.size(), 9u);
  EXPECT_EQ(std::get<GetAttr>(t.steps[0]).name, "list");
  // A bracket index holds a whole expression as its key, so it can be a number here and the
  // variable k in the last step; a dotted index holds a plain number.
  EXPECT_EQ(std::get<Index>(t.steps[1]).key.as<Number>().integer(), 0);
  EXPECT_TRUE(std::holds_alternative<AttrSplat>(t.steps[2]));
  EXPECT_EQ(std::get<GetAttr>(t.steps[3]).name, "name");
  EXPECT_TRUE(std::holds_alternative<FullSplat>(t.steps[4]));
  EXPECT_EQ(std::get<GetAttr>(t.steps[5]).name, "x");
  EXPECT_EQ(std::get<LegacyIndex>(t.steps[6]).index, 3u);  // .3.4 is two indexes, not the number 3.4
  EXPECT_EQ(std::get<LegacyIndex>(t.steps[7]).index, 4u);
  EXPECT_EQ(std::get<Index>(t.steps[8]).key.as<Variable>().name, "k");
  EXPECT_EQ(e.source_text(), "var.list[0].*.name[*].x.3.4[k]");
}

TEST(HclExpression, CallsAndForExpressionsKeepTheirParts) {
  const auto& call = expr("format(\"%s-%s\", a, rest...)").as<FuncCall>();
  EXPECT_EQ(call.name, "format");
  ASSERT_EQ(call.args.size(), 3u);
  EXPECT_EQ(call.args[0].as<String>().value, "%s-%s");
  // The `...` sets a flag on the call; `rest` itself is counted as the third argument like the
  // others.
  EXPECT_TRUE(call.expand_final);
  EXPECT_FALSE(expr("f(a, b,)").as<FuncCall>().expand_final);
  // The trailing comma adds no argument.
  EXPECT_EQ(expr("f(a, b,)").as<FuncCall>().args.size(), 2u);

  const auto& tuple_for = expr("[for v in list : v * 2]").as<ForExpr>();
  // With a single name before `in`, that name is the value variable and the key variable stays
  // unset.
  EXPECT_FALSE(tuple_for.key_var);
  EXPECT_EQ(tuple_for.value_var, "v");
  EXPECT_EQ(tuple_for.collection.source_text(), "list");
  // A tuple form has no `=>`, so there is no key expression.
  EXPECT_FALSE(tuple_for.key_expr);
  EXPECT_EQ(tuple_for.value_expr.source_text(), "v * 2");
  EXPECT_FALSE(tuple_for.condition);

  const auto& object_for = expr("{for k, v in m : upper(k) => v... if v != null}").as<ForExpr>();
  EXPECT_EQ(object_for.key_var, "k");
  EXPECT_EQ(object_for.value_var, "v");
  // Asserted because the next line dereferences it.
  ASSERT_TRUE(object_for.key_expr);
  EXPECT_EQ(object_for.key_expr->source_text(), "upper(k)");
  EXPECT_EQ(object_for.value_expr.source_text(), "v");
  // The `...` after the value is recorded here and is not part of value_expr, whose text is just
  // "v".
  EXPECT_TRUE(object_for.grouping);
  ASSERT_TRUE(object_for.condition);
  EXPECT_EQ(object_for.condition->source_text(), "v != null");
}

TEST(HclExpression, WrongNodeAccessIsABug) {
  const Expression one = expr("1");
  EXPECT_EQ(one.get_if<String>(), nullptr);
  EXPECT_NE(one.get_if<Number>(), nullptr);
  // EXPECT_DEATH runs the statement in a child process and matches its error output. The message
  // names the kind found, not the type asked for.
  EXPECT_DEATH((void)expr("1").as<String>(), "the expression is a number");
}

TEST(HclExpression, CopiesOutliveTheBodyAndTheText) {
  std::optional<Expression> kept;
  {
    std::string text = "x = \"Bearer ${var.token}\"\n";
    Body body = parse_ok(text);
    kept = body.attributes.front().expr;
    // Overwrites the characters with the same number of '#', so an expression that merely pointed
    // into this text would read '#' afterwards. The end of the block then destroys both body and
    // text.
    text.assign(text.size(), '#');
  }
  EXPECT_EQ(kept->source_text(), "\"Bearer ${var.token}\"");
  EXPECT_EQ(kept->diagnostic_text(), "Bearer ${var.token}");
}

}  // namespace
}  // namespace qavo::hcl

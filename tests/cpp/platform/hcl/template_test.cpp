/*
 * Checks quoted strings, templates and heredocs: escape decoding, splitting into parts, removal of
 * indentation and the messages for bad escapes. Two views of the same template are compared
 * throughout: the literal parts hold decoded text, while diagnostic_text() keeps escapes and
 * interpolations as written. For an indented heredoc both views lose the common indentation, and
 * source_text() still returns the source untouched.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hcl_test_helpers.hpp"

namespace qavo::hcl {
namespace {

using testing::expr;
using testing::parse_error;

TEST(HclTemplate, PlainStringsDecodeTheirEscapes) {
  struct Case {
    std::string source;
    std::string value;
  };
  // Raw literals hand the backslashes to the parser unchanged. A doubled `$` or `%` is an escape
  // only in front of a brace: `$${` becomes `${`, while `$$` alone stays two characters.
  const std::vector<Case> cases = {
      {R"("")", ""},
      {R"("a\nb\tc\rd")", "a\nb\tc\rd"},
      {R"("quote \" and backslash \\")", "quote \" and backslash \\"},
      {R"("\u00e9\u65E5")", "\u00e9\u65e5"},
      {R"("\U0001F600")", "\U0001F600"},
      {R"("$${not} %%{this}")", "${not} %{this}"},
      {R"("$$ and %% and $x and %x")", "$$ and %% and $x and %x"},
      {"\"utf-8 \u00fc\u00df \U0001F680\"", "utf-8 \u00fc\u00df \U0001F680"},
      {R"("# not a comment // nor this")", "# not a comment // nor this"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(expr(c.source).as<String>().value, c.value);
  }
}

TEST(HclTemplate, InterpolationsAndDirectivesMakeATemplateOfParts) {
  const Expression e = expr(R"("Bearer ${var.token}!\n%{ if ok }yes%{ else }no%{ endif }")");
  const auto& t = e.as<Template>();
  EXPECT_EQ(t.form, Template::Form::Quoted);
  // The parts are "Bearer ", the interpolation, "!" with its line feed, and the whole `if` up to
  // `endif` as a single part.
  ASSERT_EQ(t.parts.size(), 4u);
  EXPECT_EQ(std::get<TemplateLiteral>(t.parts[0].value).text, "Bearer ");
  EXPECT_EQ(std::get<TemplateInterpolation>(t.parts[1].value).expr.source_text(), "var.token");
  EXPECT_EQ(std::get<TemplateLiteral>(t.parts[2].value).text, "!\n");  // literal text decoded
  // The branches hold part lists of their own, built like the outer one.
  const auto& branch = std::get<TemplateIf>(t.parts[3].value);
  EXPECT_EQ(branch.condition.source_text(), "ok");
  ASSERT_EQ(branch.then_parts.size(), 1u);
  EXPECT_EQ(std::get<TemplateLiteral>(branch.then_parts[0].value).text, "yes");
  ASSERT_EQ(branch.else_parts.size(), 1u);
  EXPECT_EQ(std::get<TemplateLiteral>(branch.else_parts[0].value).text, "no");
  // Unevaluated, the template stands for its text as written.
  EXPECT_EQ(e.diagnostic_text(), R"(Bearer ${var.token}!\n%{ if ok }yes%{ else }no%{ endif })");
}

TEST(HclTemplate, ForDirectivesAndStripMarkers) {
  const auto& t = expr(R"("%{~ for k, v in m ~}${k}=${ v ~},%{~ endfor ~}")").as<Template>();
  // Everything from `for` to `endfor` is one part; the text between them is in its body.
  ASSERT_EQ(t.parts.size(), 1u);
  const auto& loop = std::get<TemplateFor>(t.parts[0].value);
  EXPECT_EQ(loop.key_var, "k");
  EXPECT_EQ(loop.value_var, "v");
  EXPECT_EQ(loop.collection.source_text(), "m");
  // The body is ${k}, "=", ${v} and ",". The `~` markers belong to the delimiters, so they do not
  // show up in the source text of v below.
  ASSERT_EQ(loop.body.size(), 4u);
  EXPECT_EQ(std::get<TemplateLiteral>(loop.body[1].value).text, "=");
  EXPECT_EQ(std::get<TemplateInterpolation>(loop.body[2].value).expr.source_text(), "v");
}

TEST(HclTemplate, InterpolationsMaySpanLinesInsideQuotes) {
  const Expression e = expr("\"a ${\n  b +\n  c\n} d\"");
  EXPECT_EQ(e.kind(), Kind::Template);
  // Part 0 is the literal "a ". The expression's range drops the blanks and line breaks next to
  // the braces but keeps those between its own tokens.
  EXPECT_EQ(std::get<TemplateInterpolation>(e.as<Template>().parts[1].value).expr.source_text(), "b +\n  c");
}

TEST(HclTemplate, HeredocsKeepTheirLinesAndIndentedHeredocsLoseTheCommonIndentation) {
  struct Case {
    std::string source;
    std::string text;  // the diagnostic text
  };
  // Indentation is the smallest one among the text lines: with 4 and 6 blanks, 4 are removed and "
  // b" keeps 2. The closing line does not count: two tabs go although the marker has one. A line
  // holding nothing but blanks comes out empty.
  const std::vector<Case> cases = {
      {"<<EOT\nEOT", ""},
      {"<<EOT\none\n  two\nEOT", "one\n  two\n"},
      {"<<EOT\n  kept as written \\n $${x}\n  EOT",
       "  kept as written \\n $${x}\n"},  // closing line indented
      {"<<EOT\nline\r\nEOT", "line\r\n"},
      {"<<EOT\nEOTX is not the end\nEOT", "EOTX is not the end\n"},
      {"<<-EOT\n    a\n      b\n    EOT", "a\n  b\n"},
      {"<<-EOT\n\t\ta\n\t\tb\n\tEOT", "a\nb\n"},
      // Blank lines do not count towards the common indentation.
      {"<<-EOT\n    a\n\n  \n    b\nEOT", "a\n\n\nb\n"},
      // Lines inside an interpolation are not indentation.
      {"<<-EOT\n  x ${[\n1]} y\n  z\n  EOT", "x ${[\n1]} y\nz\n"},
      {"<<-EOT\nflush\n  EOT", "flush\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const Expression e = expr(c.source);
    // Heredocs without any interpolation are templates too, unlike plain quoted strings.
    ASSERT_EQ(e.kind(), Kind::Template);
    EXPECT_EQ(e.diagnostic_text(), c.text);
    // Stripping must not touch the source text, which still has the markers and the indentation.
    EXPECT_EQ(e.source_text(), c.source);
  }
}

TEST(HclTemplate, HeredocLiteralPartsAreStrippedAndDecoded) {
  const Expression e = expr("<<-EOT\n    Hello ${name},\n      $${kept}\n    EOT");
  const auto& t = e.as<Template>();
  EXPECT_EQ(t.form, Template::Form::IndentedHeredoc);
  ASSERT_EQ(t.parts.size(), 3u);
  EXPECT_EQ(std::get<TemplateLiteral>(t.parts[0].value).text, "Hello ");
  EXPECT_EQ(std::get<TemplateInterpolation>(t.parts[1].value).expr.source_text(), "name");
  // Four blanks are common to both lines, so two remain before the second. The literal decodes
  // `$${` to `${`, while the diagnostic text checked next keeps the escape.
  EXPECT_EQ(std::get<TemplateLiteral>(t.parts[2].value).text, ",\n  ${kept}\n");
  EXPECT_EQ(e.diagnostic_text(), "Hello ${name},\n  $${kept}\n");

  const auto& plain = expr("<<EOT\n  a %{ if x }b%{ endif }\nEOT").as<Template>();
  EXPECT_EQ(plain.form, Template::Form::Heredoc);
  // The third part is the line feed after `endif`.
  ASSERT_EQ(plain.parts.size(), 3u);
  EXPECT_EQ(std::get<TemplateLiteral>(plain.parts[0].value).text, "  a ");
  EXPECT_EQ(std::get<TemplateLiteral>(std::get<TemplateIf>(plain.parts[1].value).then_parts[0].value).text,
            "b");
}

TEST(HclTemplate, HeredocsNestInsideExpressions) {
  Body body =
      testing::parse_ok("x = [<<A\none\nA\n, <<-B\n  two\n  B\n]\ny = f(<<C\n${<<D\ninner\nD\n}\nC\n)\n");
  ASSERT_EQ(body.attributes.size(), 2u);
  const auto& list = body.attributes[0].expr.as<Array>().elements;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].diagnostic_text(), "one\n");
  EXPECT_EQ(list[1].diagnostic_text(), "two\n");
  // The argument is a heredoc whose interpolation holds another one. The outer text repeats the
  // inner heredoc as written, markers included, while the inner expression has just its own
  // content.
  const Expression& outer = body.attributes[1].expr.as<FuncCall>().args[0];
  EXPECT_EQ(outer.diagnostic_text(), "${<<D\ninner\nD\n}\n");
  EXPECT_EQ(std::get<TemplateInterpolation>(outer.as<Template>().parts[0].value).expr.diagnostic_text(),
            "inner\n");
}

TEST(HclTemplate, EscapesThatAreNotValidAreRefused) {
  // Columns point at the backslash: "x = " and the quote fill columns 1 to 5, so it stands in
  // column 6.
  EXPECT_EQ(
      parse_error(R"(x = "\x41")"),
      R"(1:6: Invalid escape sequence; "\x" is not an escape; the escapes are \n, \r, \t, \", \\, \uNNNN and \UNNNNNNNN.)");
  // 110000 is one above the highest code point, so eight valid digits are not enough.
  EXPECT_EQ(
      parse_error(R"(x = "\U00110000")"),
      R"(1:6: Invalid escape sequence; "\U00110000" is not a Unicode character (it is a surrogate or lies above U+10FFFF).)");
  // Six digits, then the closing quote.
  EXPECT_EQ(parse_error("x = \"\\U0001F6\""),
            "1:6: Invalid escape sequence; \"\\U\" must be followed by eight hexadecimal digits.");
  EXPECT_EQ(parse_error("x = \"a\\"),
            "1:7: Invalid escape sequence; The text ends after a backslash in a quoted string.");
  // A control character is named by its code point, so the message itself stays printable.
  EXPECT_EQ(parse_error("x = \"\\\x01\""),
            "1:6: Invalid escape sequence; a backslash before U+0001 is not an escape; the escapes are \\n, "
            "\\r, \\t, "
            "\\\", \\\\, \\uNNNN and \\UNNNNNNNN.");
}

}  // namespace
}  // namespace qavo::hcl

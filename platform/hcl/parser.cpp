// The HCL native syntax, as this parser reads it:
//
//   ConfigFile    = Body EOF
//   Body          = { Newline | Attribute | Block }
//   Attribute     = Ident "=" Expression LineEnd
//   Block         = Ident { Label } "{" ( Newline Body | [ Ident "=" Expression ] ) "}" LineEnd
//   Label         = Ident | QuotedString              (no interpolation or directive)
//   LineEnd       = Newline | EOF
//
//   Expression    = Binary [ "?" Expression ":" Expression ]
//   Binary        = Unary { BinaryOp Unary }          (precedence below, left-associative)
//   Unary         = ( "!" | "-" ) Unary | "-"Number | Term
//   Term          = Primary { "." Ident | "." Digits | ".*" | "[" Expression "]" | "[*]" }
//   Primary       = Number | "true" | "false" | "null" | Ident | Ident "(" Args ")"
//                 | QuotedTemplate | Heredoc | Tuple | Object | ForTuple | ForObject
//                 | "(" Expression ")"
//   Args          = [ Expression { "," Expression } ( [ "," ] | "..." ) ]
//   Tuple         = "[" [ Expression { "," Expression } [ "," ] ] "]"
//   Object        = "{" { ObjectItem ( "," | Newline ) } [ ObjectItem ] "}"
//   ObjectItem    = ( Ident | Expression ) ( "=" | ":" ) Expression
//   ForTuple      = "[" ForIntro Expression [ "if" Expression ] "]"
//   ForObject     = "{" ForIntro Expression "=>" Expression [ "..." ] [ "if" Expression ] "}"
//   ForIntro      = "for" Ident [ "," Ident ] "in" Expression ":"
//
//   BinaryOp, loosest first:  ||   &&   == !=   < > <= >=   + -   * / %
//
//   Number        = Digits [ "." Digits ] [ ( "e" | "E" ) [ "+" | "-" ] Digits ]
//   Ident         = ( Letter | "_" ) { Letter | Digit | "_" | "-" }      (ASCII letters)
//   Comments      = "#" or "//" to the end of the line, "/*" to "*/"
//
// Newlines end attributes and separate object items; inside (), [], ${ },
// %{ } and for expressions they are spaces. The templates (quoted strings
// and heredocs) are in template_parser.cpp.
#include "platform/hcl/detail/parser.hpp"

#include <algorithm>

#include "platform/hcl/detail/number.hpp"
#include "platform/hcl/syntax.hpp"

namespace qavo::hcl::detail {
namespace {

// Ranks binary operators from 1 for the loosest (||) to 6 for * / %. Zero means the token is no
// binary operator, which is how parse_binary finds the end of an operand sequence. An operator
// added here also needs a case in binary_operator.
int binary_level(Tok type) {
  switch (type) {
    case Tok::Or: return 1;
    case Tok::And: return 2;
    case Tok::Equal:
    case Tok::NotEqual: return 3;
    case Tok::Less:
    case Tok::Greater:
    case Tok::LessEqual:
    case Tok::GreaterEqual: return 4;
    case Tok::Plus:
    case Tok::Minus: return 5;
    case Tok::Star:
    case Tok::Slash:
    case Tok::Percent: return 6;
    default: return 0;
  }
}

// parse_binary passes only tokens that binary_level ranked above zero, so the default stands for
// Tok::Or alone. An operator ranked there but missing here would silently turn into Or.
BinaryOperator binary_operator(Tok type) {
  switch (type) {
    case Tok::Star: return BinaryOperator::Multiply;
    case Tok::Slash: return BinaryOperator::Divide;
    case Tok::Percent: return BinaryOperator::Modulo;
    case Tok::Plus: return BinaryOperator::Add;
    case Tok::Minus: return BinaryOperator::Subtract;
    case Tok::Less: return BinaryOperator::Less;
    case Tok::Greater: return BinaryOperator::Greater;
    case Tok::LessEqual: return BinaryOperator::LessEqual;
    case Tok::GreaterEqual: return BinaryOperator::GreaterEqual;
    case Tok::Equal: return BinaryOperator::Equal;
    case Tok::NotEqual: return BinaryOperator::NotEqual;
    case Tok::And: return BinaryOperator::And;
    default: return BinaryOperator::Or;
  }
}

}  // namespace

// The text is copied into a shared string and text_ views that copy, not the caller's memory.
// Expressions keep source_ alive, so their offsets stay usable after the parser and the caller's
// text are gone. Members are initialised in declaration order, so source_ must be declared before
// text_.
Parser::Parser(std::string_view text) : source_(std::make_shared<const std::string>(text)), text_(*source_) {}

std::variant<Body, Diagnostic> Parser::run() {
  // The whole text is checked before any token is read, so a bad byte near the end is reported
  // even when a syntax error comes before it.
  if (auto bad = first_invalid_utf8(text_)) {
    fail(*bad, "Invalid UTF-8",
         "The text must be UTF-8, but the bytes from offset " + std::to_string(*bad) + " on are not.");
    return *error_;
  }
  Body body;
  // Failed carries no details; they are in error_. The dereference relies on every failing path
  // having gone through fail() first.
  if (!parse_body(body, std::nullopt)) return *error_;
  return body;
}

// ---- Bodies and blocks ----

Ok Parser::parse_body(Body& body, std::optional<Token> open_brace) {
  // open_brace is empty at the top level and holds the block's "{" otherwise. It swaps the two
  // ways to stop: at the top level the end of the text is success and "}" an error, inside a block
  // it is the other way round.
  while (true) {
    const Token token = peek();
    switch (token.type) {
      case Tok::Newline: take(); break;
      case Tok::Eof:
        if (open_brace)
          return fail(open_brace->begin, "Unclosed block",
                      "The text ends before the \"}\" that closes the block opened here.");
        return kOk;
      case Tok::RBrace:
        // The brace is only peeked at here; parse_block consumes it after this returns.
        if (open_brace) return kOk;
        return fail(token.begin, "Unexpected \"}\"", "There is no open block for this brace to close.");
      case Tok::Ident: HCL_TRY(parse_body_item(body, take())); break;
      default:
        return unexpected(token, "Invalid body item",
                          "an attribute (name = value) or a block (name { ... })");
    }
  }
}

// The name is already consumed, and one token of lookahead decides: "=" makes an attribute, while
// "{", a quote or a second name makes a block. For a block that token is left in place, because
// parse_block reads the labels and the brace itself.
Ok Parser::parse_body_item(Body& body, const Token& name) {
  const Token next = peek();
  if (next.type == Tok::Assign) {
    take();
    Expression expr = HCL_TRY(parse_expression());
    HCL_TRY(expect_line_end("attribute"));
    // Attributes are appended in source order, and a repeated name is kept as a second entry. The
    // line end is checked first, so in "a = 1 b = 2" the error points at b.
    body.attributes.push_back({std::string(token_text(name)), std::move(expr)});
    return kOk;
  }
  if (next.type == Tok::LBrace || next.type == Tok::Quote || next.type == Tok::Ident)
    return parse_block(body, name);
  return unexpected(next, "Invalid body item",
                    "\"=\" (an attribute) or block labels and \"{\" (a block) after the name \"" +
                        std::string(token_text(name)) + "\"");
}

Ok Parser::parse_block(Body& body, const Token& name) {
  // Nested blocks recurse through parse_body and parse_body_item without passing parse_expression,
  // so they have to count their own nesting level.
  NestingGuard nesting(*this);
  if (!nesting.ok()) return Failed{};
  Block block{std::string(token_text(name)), {}, {}};
  Token open;
  while (true) {
    // A newline falls into the last branch and is refused, so the labels and the "{" must be on
    // the same line as the block type.
    const Token token = take();
    if (token.type == Tok::LBrace) {
      open = token;
      break;
    }
    if (token.type == Tok::Ident) {
      block.labels.emplace_back(token_text(token));
    } else if (token.type == Tok::Quote) {
      Expression label = HCL_TRY(parse_quoted(token));
      // parse_quoted returns a String only when the quoted text has no interpolation or directive.
      // So "web" and "" are accepted as labels, while "a${b}" comes back as a Template and is
      // refused.
      const auto* string = label.get_if<String>();
      if (string == nullptr)
        return fail(token.begin, "Invalid block label",
                    "A block label is a name or a quoted string without interpolations or directives.");
      block.labels.push_back(string->value);
    } else {
      return unexpected(token, "Invalid block definition",
                        "a label or \"{\" after the block type \"" + block.identifier + "\"");
    }
  }
  // The token after "{" picks the form: a newline starts a full body, "}" makes an empty block,
  // and anything else must be the single attribute of the one-line form.
  const Token first = peek();
  if (first.type == Tok::Newline) {
    HCL_TRY(parse_body(block.body, open));
    take();  // the "}" that parse_body stopped at
  } else if (first.type == Tok::RBrace) {
    take();
  } else {
    HCL_TRY(parse_one_line_block(block.body, name));
  }
  // The line must end after the "}" in all three forms, so "a {} b {}" fails at b.
  HCL_TRY(expect_line_end("block"));
  body.blocks.push_back(std::move(block));
  return kOk;
}

// `name { key = value }`: one attribute at most, and no nested block.
Ok Parser::parse_one_line_block(Body& body, const Token& name) {
  auto refuse = [&](const Token& found) -> Failed {
    // For these two token types unexpected() writes its own summary and detail and ignores the
    // ones passed in, so they can be empty.
    if (found.type == Tok::Invalid || found.type == Tok::UnterminatedComment)
      return unexpected(found, "", "");
    return fail(found.begin, "Invalid single-line block",
                "A block written on one line, like \"" + std::string(token_text(name)) +
                    " { key = value }\", holds one attribute and ends with \"}\"; write nested blocks and "
                    "further attributes on lines of their own. Found " +
                    describe(text_, found) + ".");
  };
  const Token key = take();
  if (key.type != Tok::Ident) return refuse(key);
  if (peek().type != Tok::Assign) return refuse(peek());
  take();
  Expression expr = HCL_TRY(parse_expression());
  // Whatever follows the value must be the "}". A comma, a second name or a line break is refused
  // with the hint about using separate lines.
  const Token close = take();
  if (close.type != Tok::RBrace) return refuse(close);
  body.attributes.push_back({std::string(token_text(key)), std::move(expr)});
  return kOk;
}

// The end of the text counts as a line end, so the last line needs no newline. A "}" does not
// count: in a block whose body starts on a new line, "a = 1 }" is refused.
Ok Parser::expect_line_end(std::string_view what) {
  const Token token = peek();
  if (token.type == Tok::Eof) return kOk;
  if (token.type == Tok::Newline) {
    take();
    return kOk;
  }
  return unexpected(token, "Missing newline after " + std::string(what),
                    "the end of the line after the " + std::string(what));
}

// ---- Expressions ----

std::optional<Expression> Parser::parse_expression() {
  // Each nested expression takes one level. When the guard is not ok it has already recorded the
  // error, so returning Failed is enough.
  NestingGuard nesting(*this);
  if (!nesting.ok()) return Failed{};
  Expression condition = HCL_TRY(parse_binary());
  // Both results are read by parse_expression, which makes the conditional right-associative: a ?
  // b : c ? d : e is read as a ? b : (c ? d : e).
  if (!accept(Tok::Question)) return condition;
  Expression then_expr = HCL_TRY(parse_expression());
  HCL_TRY(expect(Tok::Colon, "Invalid conditional", "\":\" and the false result of the conditional"));
  Expression else_expr = HCL_TRY(parse_expression());
  // The offsets are read before the operands are moved into the node, since a moved-from
  // expression may no longer have its impl_.
  const std::size_t begin = condition.impl_->begin, end = else_expr.impl_->end;
  return make(Conditional{std::move(condition), std::move(then_expr), std::move(else_expr)}, begin, end);
}

// Operators by precedence, left-associative, with stacks of operands and
// operators rather than a recursion per precedence level: one stack frame
// per nesting level, however many operators a level holds.
std::optional<Expression> Parser::parse_binary() {
  std::vector<Expression> operands;
  std::vector<Tok> operators;
  // Joins the top two operands with the top operator. The right operand was pushed last and so
  // comes off first. Whenever this runs there is one operand more than there are operators, so
  // both pops find a value.
  auto reduce = [&]() -> std::optional<Expression> {
    Expression rhs = std::move(operands.back());
    operands.pop_back();
    Expression lhs = std::move(operands.back());
    operands.pop_back();
    const Tok op = operators.back();
    operators.pop_back();
    const std::size_t begin = lhs.impl_->begin, end = rhs.impl_->end;
    return make(BinaryOp{binary_operator(op), std::move(lhs), std::move(rhs)}, begin, end);
  };
  operands.push_back(HCL_TRY(parse_unary()));
  while (true) {
    const Tok op = peek().type;
    const int level = binary_level(op);
    // The first token that is no binary operator ends the sequence and stays unread for the
    // caller, for example "?", ")" or a newline.
    if (level == 0) break;
    take();
    // Using >= rather than > gives left associativity: in 1 - 2 - 3 the second minus meets level 5
    // >= 5, so 1 - 2 is joined first. In 1 + 2 * 3 the test 5 >= 6 fails, so the 2 waits for the
    // multiplication and the final loop joins 2 * 3 before the sum.
    while (!operators.empty() && binary_level(operators.back()) >= level)
      operands.push_back(HCL_TRY(reduce()));
    operators.push_back(op);
    operands.push_back(HCL_TRY(parse_unary()));
  }
  while (!operators.empty()) operands.push_back(HCL_TRY(reduce()));
  // With the operators used up, exactly one operand is left: the whole expression.
  return std::move(operands.back());
}

std::optional<Expression> Parser::parse_unary() {
  const Token token = peek();
  if (token.type != Tok::Minus && token.type != Tok::Bang) return parse_term();
  NestingGuard nesting(*this);  // !!!!x recurses without passing through parse_expression
  if (!nesting.ok()) return Failed{};
  take();
  // pos_ is now directly after the minus, so this looks at the raw character and not at the next
  // token. That tells -5, a single literal, from - 5, which becomes Negate applied to 5.
  if (token.type == Tok::Minus && pos_ < text_.size() && is_digit(text_[pos_])) {
    // A minus written against a number is part of the literal: -5 is a number.
    const Token number = take();
    Expression literal =
        HCL_TRY(make(number_from_literal(token_text(number), true), token.begin, number.end));
    // This path bypasses parse_term, so the steps after the literal are read here. They apply to
    // the negative number: -5[0] indexes -5, whereas -a[0] negates a[0].
    return parse_traversal(std::move(literal));
  }
  Expression operand = HCL_TRY(parse_unary());
  const std::size_t end = operand.impl_->end;
  const UnaryOperator op = token.type == Tok::Bang ? UnaryOperator::Not : UnaryOperator::Negate;
  return make(UnaryOp{op, std::move(operand)}, token.begin, end);
}

// Takes the first token and dispatches on it. The helpers receive that opening token for their
// start offset and continue from pos_, which is already past it.
std::optional<Expression> Parser::parse_term() {
  const Token token = take();
  std::optional<Expression> term;
  switch (token.type) {
    case Tok::Number:
      term = make(number_from_literal(token_text(token), false), token.begin, token.end);
      break;
    case Tok::Ident: {
      const std::string_view name = token_text(token);
      // The keywords are tested before the lookahead for "(", so true(x) is the value true
      // followed by a stray parenthesis, not a call.
      if (name == "true" || name == "false") {
        term = make(Bool{name == "true"}, token.begin, token.end);
      } else if (name == "null") {
        term = make(Null{}, token.begin, token.end);
      } else if (peek().type == Tok::LParen) {
        term = parse_call(token);
      } else {
        term = make(Variable{std::string(name)}, token.begin, token.end);
      }
      break;
    }
    case Tok::Quote: term = parse_quoted(token); break;
    case Tok::Heredoc: term = parse_heredoc(token); break;
    // starts_for only looks ahead from behind the bracket and consumes nothing, so parse_tuple and
    // parse_object still see their first token if it answers no.
    case Tok::LBracket: term = starts_for() ? parse_for(token, false) : parse_tuple(token); break;
    case Tok::LBrace: term = starts_for() ? parse_for(token, true) : parse_object(token); break;
    case Tok::LParen: {
      // The mode covers the closing parenthesis too, so line breaks before ")" are skipped. It
      // ends with this case, and a newline after the ")" can end the attribute again.
      NewlineMode mode(*this, true);
      Expression inner = HCL_TRY(parse_expression());
      const Token close = take();
      if (close.type != Tok::RParen)
        return unexpected(close, "Missing closing parenthesis",
                          "\")\" to close the parenthesis opened at " + where(token.begin));
      term = make(Parenthesis{std::move(inner)}, token.begin, close.end);
      break;
    }
    default: return unexpected(token, "Invalid expression", "the start of an expression");
  }
  // An empty term means that the helper or make() failed, and the error is already recorded.
  if (!term) return Failed{};
  return parse_traversal(std::move(*term));
}

// Collects all steps in a loop, so a.b[0].c becomes one Traversal with three steps on a rather
// than three nested nodes. With no steps the base is returned unwrapped.
std::optional<Expression> Parser::parse_traversal(Expression base) {
  std::vector<TraversalStep> steps;
  std::size_t end = base.impl_->end;
  while (true) {
    const Token token = peek();
    if (token.type == Tok::Dot) {
      take();
      const Token step = peek();
      if (step.type == Tok::Ident) {
        steps.emplace_back(GetAttr{std::string(token_text(take()))});
        end = step.end;
      } else if (step.type == Tok::Star) {
        steps.emplace_back(AttrSplat{});
        end = take().end;
      } else if (step.type == Tok::Number) {
        // Only the digits: in a.0.1 the lexer sees the number 0.1.
        std::size_t digits_end = step.begin;
        std::uint64_t index = 0;
        for (; digits_end < step.end && is_digit(text_[digits_end]); ++digits_end) {
          const unsigned digit = static_cast<unsigned>(text_[digits_end] - '0');
          // Tested before multiplying, so index * 10 + digit cannot wrap. UINT64_MAX is
          // 18446744073709551615: with the prefix 1844674407370955161 a final 5 gives the bound
          // 1844674407370955161 and passes, while a final 6 gives 1844674407370955160 and is
          // refused.
          if (index > (UINT64_MAX - digit) / 10)
            return fail(step.begin, "Invalid index", "The index after \".\" is too large.");
          index = index * 10 + digit;
        }
        steps.emplace_back(LegacyIndex{index});
        // pos_ goes to the end of the digits, which may lie inside the number token. In a.0.1 it
        // stops at the second dot, so the next round reads .1 as a second step.
        pos_ = end = digits_end;
      } else {
        return unexpected(step, "Invalid attribute access",
                          "an attribute name, \"*\" or an index after \".\"");
      }
    } else if (token.type == Tok::LBracket) {
      take();
      // The mode lasts for this round of the loop only. The next peek() is back in the outer mode,
      // so a newline after "]" ends the attribute instead of being skipped.
      NewlineMode mode(*this, true);
      // "*" cannot start an expression, so one token is enough to tell a[*] from an index.
      if (accept(Tok::Star)) {
        const Token close = take();
        if (close.type != Tok::RBracket) return unexpected(close, "Invalid splat", "\"]\" after \"[*\"");
        steps.emplace_back(FullSplat{});
        end = close.end;
        continue;
      }
      Expression key = HCL_TRY(parse_expression());
      const Token close = take();
      if (close.type != Tok::RBracket)
        return unexpected(close, "Missing closing bracket",
                          "\"]\" to close the index opened at " + where(token.begin));
      steps.emplace_back(Index{std::move(key)});
      end = close.end;
    } else {
      break;
    }
  }
  if (steps.empty()) return base;
  const std::size_t begin = base.impl_->begin;
  return make(Traversal{std::move(base), std::move(steps)}, begin, end);
}

// parse_term has only peeked at the "(", so it is consumed here.
std::optional<Expression> Parser::parse_call(const Token& name) {
  take();  // "("
  NewlineMode mode(*this, true);
  FuncCall call{std::string(token_text(name)), {}, false};
  while (true) {
    // Testing for ")" at the top of the loop covers both f() and the trailing comma of f(a,). A
    // comma with no argument before it, as in f(,), reaches parse_expression and fails there.
    if (auto close = accept(Tok::RParen)) return make(std::move(call), name.begin, close->end);
    call.args.push_back(HCL_TRY(parse_expression()));
    const Token token = take();
    if (token.type == Tok::Comma) continue;
    // "..." must be followed directly by ")", so f(a..., b) and f(a...,) are both refused.
    if (token.type == Tok::Ellipsis) {
      call.expand_final = true;
      const Token close = take();
      if (close.type != Tok::RParen)
        return unexpected(close, "Missing closing parenthesis",
                          "\")\" after the expanded final argument \"...\"");
      return make(std::move(call), name.begin, close.end);
    }
    if (token.type == Tok::RParen) return make(std::move(call), name.begin, token.end);
    return unexpected(token, "Missing argument separator",
                      "\",\" or \")\" after an argument of the call of \"" + call.name + "\"");
  }
}

std::optional<Expression> Parser::parse_tuple(const Token& open) {
  NewlineMode mode(*this, true);
  Array array;
  while (true) {
    // Accepts [] as well as the trailing comma of [1, 2,], because a comma only leads back to this
    // test.
    if (auto close = accept(Tok::RBracket)) return make(std::move(array), open.begin, close->end);
    array.elements.push_back(HCL_TRY(parse_expression()));
    const Token token = take();
    if (token.type == Tok::Comma) continue;
    if (token.type == Tok::RBracket) return make(std::move(array), open.begin, token.end);
    return unexpected(token, "Missing item separator",
                      "\",\" or \"]\" after an element of the tuple opened at " + where(open.begin));
  }
}

std::optional<Expression> Parser::parse_object(const Token& open) {
  // Newline skipping is switched off explicitly. In f({ ... }) or [{ ... }] the object would
  // otherwise inherit it from the outer bracket, and the newlines that separate its items would
  // vanish.
  NewlineMode mode(*this, false);
  Object object;
  while (true) {
    // Skips blank lines and also the newline after a comma, since only one separator is consumed
    // at the end of an item. A second comma is not skipped and fails as an invalid key.
    while (accept(Tok::Newline)) {
    }
    if (auto close = accept(Tok::RBrace)) return make(std::move(object), open.begin, close->end);
    Expression key = HCL_TRY(parse_object_key());
    const Token separator = take();
    if (separator.type != Tok::Assign && separator.type != Tok::Colon)
      return unexpected(separator, "Missing key/value separator", "\"=\" or \":\" after the object key");
    Expression value = HCL_TRY(parse_expression());
    object.items.push_back({std::move(key), std::move(value)});
    const Token next = peek();
    if (next.type == Tok::Comma || next.type == Tok::Newline) {
      take();
    } else if (next.type != Tok::RBrace) {
      return unexpected(
          next, "Missing item separator",
          "a newline, \",\" or \"}\" after an item of the object opened at " + where(open.begin));
    }
  }
}

// A bare name before "=" or ":" is the key's name, even a keyword.
std::optional<Expression> Parser::parse_object_key() {
  const Token token = peek();
  if (token.type == Tok::Ident) {
    // Scans the second token from the end of the first without moving pos_. With "true = 1" the
    // key becomes a Variable named true, while in "a.b = 1" a dot follows and the whole key is
    // parsed as an expression.
    const Tok after = scan_token(text_, token.end, skip_newlines_).type;
    if (after == Tok::Assign || after == Tok::Colon) {
      take();
      return make(Variable{std::string(token_text(token))}, token.begin, token.end);
    }
  }
  return parse_expression();
}

// "[" or "{" followed by `for` and a name opens a for expression.
bool Parser::starts_for() {
  // Newlines are skipped whatever the current mode, because "for" may stand on a line below the
  // bracket. Requiring a name after it leaves [for, x] a tuple and { for = 1 } an object.
  const Token first = scan_token(text_, pos_, true);
  if (first.type != Tok::Ident || token_text(first) != "for") return false;
  return scan_token(text_, first.end, true).type == Tok::Ident;
}

std::optional<Expression> Parser::parse_for(const Token& open, bool object) {
  // The mode must be set before "for" is taken, since the keyword may be on a later line than the
  // bracket.
  NewlineMode mode(*this, true);
  const std::string intro = "Invalid for expression";
  take();  // "for"
  ForHead head = HCL_TRY(parse_for_head(intro, "for expression"));
  HCL_TRY(expect(Tok::Colon, intro, "\":\" after the collection of the for expression"));
  std::optional<Expression> key_expr;
  // Only the object form has a key, so key_expr stays empty for a tuple.
  if (object) {
    key_expr = HCL_TRY(parse_expression());
    HCL_TRY(expect(Tok::FatArrow, intro, "\"=>\" between the key and the value of an object for expression"));
  }
  Expression value_expr = HCL_TRY(parse_expression());
  bool grouping = false;
  if (const Token ellipsis = peek(); ellipsis.type == Tok::Ellipsis) {
    if (!object)
      return fail(ellipsis.begin, intro, "The grouping mode \"...\" belongs to object for expressions only.");
    take();
    grouping = true;
  }
  std::optional<Expression> condition;
  // "if" is an ordinary name token recognised by its text. The value expression cannot swallow it,
  // because a name after a complete operand ends parse_binary.
  if (const Token cond = peek(); cond.type == Tok::Ident && token_text(cond) == "if") {
    take();
    condition = HCL_TRY(parse_expression());
  }
  const Token close = take();
  if (close.type != (object ? Tok::RBrace : Tok::RBracket))
    return unexpected(close, intro,
                      std::string(object ? "\"}\"" : "\"]\"") + " to end the for expression opened at " +
                          where(open.begin));
  ForExpr node{std::move(head.key_var), std::move(head.value_var), std::move(head.collection),
               std::move(key_expr),     std::move(value_expr),     grouping,
               std::move(condition)};
  return make(std::move(node), open.begin, close.end);
}

// The variables and the collection after "for", up to the ":" of an
// expression or the "}" of a directive. `construct` names it in errors.
std::optional<Parser::ForHead> Parser::parse_for_head(const std::string& intro, std::string_view construct) {
  const Token first = HCL_TRY(expect(Tok::Ident, intro, "a variable name after \"for\""));
  std::optional<std::string> key_var;
  std::string value_var(token_text(first));
  // The first name is taken as the value until a comma shows otherwise. In "k, v in m" k moves to
  // key_var and v replaces it; in "v in list" key_var stays empty.
  if (accept(Tok::Comma)) {
    const Token second = HCL_TRY(expect(Tok::Ident, intro, "the name of the value variable after \",\""));
    key_var = std::move(value_var);
    value_var = token_text(second);
  }
  const Token in = take();
  if (in.type != Tok::Ident || token_text(in) != "in")
    return unexpected(in, intro, "\"in\" after the variables of the " + std::string(construct));
  Expression collection = HCL_TRY(parse_expression());
  return ForHead{std::move(key_var), std::move(value_var), std::move(collection)};
}

// ---- Tokens ----

Token Parser::peek() {
  // The cache is valid for one position and one newline mode. Code may therefore assign pos_
  // directly, as the template scanner does, or switch the mode without clearing anything.
  if (cached_pos_ != pos_ || cached_skip_ != skip_newlines_) {
    cached_ = scan_token(text_, pos_, skip_newlines_);
    cached_pos_ = pos_;
    cached_skip_ = skip_newlines_;
  }
  return cached_;
}

Token Parser::take() {
  const Token token = peek();
  pos_ = token.end;
  return token;
}

// Consumes nothing when the type differs. The returned token gives callers the offsets of what was
// taken.
std::optional<Token> Parser::accept(Tok type) {
  if (peek().type != type) return std::nullopt;
  return take();
}

// Consumes the token even when it does not match; the failure ends the parse, so nothing reads on
// from there.
std::optional<Token> Parser::expect(Tok type, std::string_view summary, std::string_view expected) {
  const Token token = take();
  if (token.type != type) return unexpected(token, std::string(summary), expected);
  return token;
}

std::string_view Parser::token_text(const Token& token) const {
  return text_.substr(token.begin, token.end - token.begin);
}

// ---- Results and errors ----

Failed Parser::fail(std::size_t offset, std::string summary, std::string detail) {
  // The first error wins. A later call while the failure travels up leaves it unchanged.
  if (!error_) {
    const LineColumn at = line_column(text_, offset);
    error_ = Diagnostic{at.line, at.column, offset, std::move(summary), std::move(detail)};
  }
  return Failed{};
}

// A token other than the one expected; a character the language does not
// use, or an unterminated comment, is reported as such.
Failed Parser::unexpected(const Token& found, std::string summary, std::string_view expected) {
  if (found.type == Tok::Invalid)
    return fail(found.begin, "Invalid character",
                "The text holds " + describe(text_, found) +
                    ", which is not used in this language outside strings and "
                    "comments.");
  if (found.type == Tok::UnterminatedComment)
    return fail(found.begin, "Unterminated comment", "The comment opened with \"/*\" has no closing \"*/\".");
  return fail(found.begin, std::move(summary),
              "Expected " + std::string(expected) + ", but found " + describe(text_, found) + ".");
}

// Gives a "line:column" for use inside a detail, to point back at the opening token while the
// diagnostic itself points at the unexpected one.
std::string Parser::where(std::size_t offset) const {
  const LineColumn at = line_column(text_, offset);
  return std::to_string(at.line) + ":" + std::to_string(at.column);
}

// For ordinary nodes the text range equals the node's range; templates pass their content without
// quotes or markers instead.
std::optional<Expression> Parser::make(Node node, std::size_t begin, std::size_t end) {
  return make_template(std::move(node), begin, end, begin, end, std::nullopt);
}

std::optional<Expression> Parser::make_template(Node node, std::size_t begin, std::size_t end,
                                                std::size_t text_begin, std::size_t text_end,
                                                std::optional<std::string> text) {
  // NestingGuard limits the parser's recursion, but the tree can also deepen without it:
  // parse_binary nests one more BinaryOp on the left for each operator of a + b + c in a loop. So
  // the finished node is checked as well.
  const std::size_t depth = node_depth(node);
  if (depth > kMaxNesting)
    return fail(begin, "Nesting too deep",
                "Expressions, blocks and templates may nest at most " + std::to_string(kMaxNesting) +
                    " levels deep.");
  auto impl = std::make_shared<ExpressionImpl>();
  impl->node = std::move(node);
  impl->source = source_;
  impl->begin = begin;
  impl->end = end;
  // Set only for `<<-` heredocs, whose content without indentation is generally not a contiguous
  // piece of the source.
  impl->text = std::move(text);
  impl->text_begin = text_begin;
  impl->text_end = text_end;
  impl->depth = depth;
  return Expression(std::move(impl));
}

// The count is raised before the comparison, so a depth equal to kMaxNesting is still accepted.
// The error is recorded here, and callers only have to test ok() and return Failed.
NestingGuard::NestingGuard(Parser& parser) : parser_(parser), ok_(++parser.depth_ <= kMaxNesting) {
  if (!ok_)
    parser.fail(parser.peek().begin, "Nesting too deep",
                "Expressions, blocks and templates may nest at most " + std::to_string(kMaxNesting) +
                    " levels deep.");
}

}  // namespace qavo::hcl::detail

namespace qavo::hcl {

// The parser is a temporary, yet the returned body outlives it because its expressions share
// ownership of the source copy.
std::variant<Body, Diagnostic> parse_syntax(std::string_view text) { return detail::Parser(text).run(); }

}  // namespace qavo::hcl

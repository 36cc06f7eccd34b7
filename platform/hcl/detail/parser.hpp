#pragma once
// The recursive-descent parser behind parse_syntax; its grammar opens
// parser.cpp. Bodies and expressions are in parser.cpp, templates and
// heredocs in template_parser.cpp.
//
// Errors are values: a parse function that fails records the first
// diagnostic in `error_` and returns an empty optional (or false), and its
// callers pass the failure up with HCL_TRY.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/hcl/body.hpp"
#include "platform/hcl/detail/lexer.hpp"
#include "platform/hcl/diagnostic.hpp"
#include "platform/hcl/expression.hpp"

// Evaluates an optional (or bool) parse result and returns from the calling
// parse function when it failed; yields the value otherwise.
#define HCL_TRY(expr)                                      \
  ({                                                       \
    auto hcl_try_r_ = (expr);                              \
    if (!hcl_try_r_) return ::qavo::hcl::detail::Failed{}; \
    *std::move(hcl_try_r_);                                \
  })

namespace qavo::hcl::detail {

// What a failed parse function returns: converts to an empty optional of any
// type and to false.
struct Failed {
  template <class T>
  operator std::optional<T>() const {
    return std::nullopt;
  }
  operator bool() const { return false; }
};

// A success without a value, for HCL_TRY on functions that only check.
using Ok = std::optional<std::monostate>;
inline constexpr std::monostate kOk{};

class Parser {
 public:
  explicit Parser(std::string_view text);
  std::variant<Body, Diagnostic> run();

  // The levels of the tree below and including an expression.
  static std::size_t depth(const Expression& expr);

 private:
  friend class NestingGuard;
  friend class NewlineMode;
  struct TemplateScan;
  // What ended a run of template parts; None: a whole if or for directive was read.
  enum class Closer { None, End, Else, EndIf, EndFor };
  struct Closed {
    Closer closer;
    std::size_t at;  // where the closing directive (or the template's end) starts
  };
  // The head that a for expression and a %{ for } directive share:
  // `Name [ "," Name ] "in" Expression`.
  struct ForHead {
    std::optional<std::string> key_var;
    std::string value_var;
    Expression collection;
  };

  // Bodies and blocks.
  Ok parse_body(Body& body, std::optional<Token> open_brace);
  Ok parse_body_item(Body& body, const Token& name);
  Ok parse_block(Body& body, const Token& name);
  Ok parse_one_line_block(Body& body, const Token& name);
  Ok expect_line_end(std::string_view what);

  // Expressions.
  std::optional<Expression> parse_expression();
  std::optional<Expression> parse_binary();
  std::optional<Expression> parse_unary();
  std::optional<Expression> parse_term();
  std::optional<Expression> parse_traversal(Expression base);
  std::optional<Expression> parse_tuple(const Token& open);
  std::optional<Expression> parse_object(const Token& open);
  std::optional<Expression> parse_object_key();
  std::optional<Expression> parse_for(const Token& open, bool object);
  std::optional<ForHead> parse_for_head(const std::string& intro, std::string_view construct);
  std::optional<Expression> parse_call(const Token& name);
  bool starts_for();

  // Templates.
  std::optional<Expression> parse_quoted(const Token& quote);
  std::optional<Expression> parse_heredoc(const Token& intro);
  std::optional<Closed> parse_template_parts(TemplateScan& scan, std::vector<TemplatePart>& parts);
  std::optional<Closed> parse_directive(TemplateScan& scan, std::vector<TemplatePart>& parts);
  std::optional<Closed> parse_template_if(TemplateScan& scan, std::vector<TemplatePart>& parts,
                                          std::size_t open);
  std::optional<Closed> parse_template_for(TemplateScan& scan, std::vector<TemplatePart>& parts,
                                           std::size_t open);
  Ok check_template_end(const Closed& closed);
  Ok close_template_sequence(std::size_t open, std::string_view what);
  Ok decode_escape(std::string& out);
  bool at_heredoc_close(const TemplateScan& scan) const;
  std::size_t finish_heredoc(TemplateScan& scan, std::vector<TemplatePart>& parts);

  // Tokens.
  Token peek();
  Token take();
  std::optional<Token> accept(Tok type);
  std::optional<Token> expect(Tok type, std::string_view summary, std::string_view expected);
  std::string_view token_text(const Token& token) const;

  // Results and errors.
  Failed fail(std::size_t offset, std::string summary, std::string detail);
  Failed unexpected(const Token& found, std::string summary, std::string_view expected);
  std::string where(std::size_t offset) const;  // "3:7"
  std::optional<Expression> make(Node node, std::size_t begin, std::size_t end);
  std::optional<Expression> make_template(Node node, std::size_t begin, std::size_t end,
                                          std::size_t text_begin, std::size_t text_end,
                                          std::optional<std::string> text);

  std::shared_ptr<const std::string> source_;
  std::string_view text_;  // *source_
  std::size_t pos_ = 0;
  bool skip_newlines_ = false;  // inside (), [], ${} and for expressions newlines are spaces
  std::size_t depth_ = 0;
  std::optional<Diagnostic> error_;
  Token cached_;  // the last peek, valid while pos_ and the newline mode are unchanged
  std::size_t cached_pos_ = std::string_view::npos;
  bool cached_skip_ = false;
};

// Counts one level of nesting for its lifetime; `ok()` is false (and the
// diagnostic recorded) once the levels exceed kMaxNesting.
class NestingGuard {
 public:
  explicit NestingGuard(Parser& parser);
  ~NestingGuard() { --parser_.depth_; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  bool ok() const { return ok_; }

 private:
  Parser& parser_;
  bool ok_;
};

// Sets whether newlines are spaces for its lifetime.
class NewlineMode {
 public:
  NewlineMode(Parser& parser, bool skip) : parser_(parser), saved_(parser.skip_newlines_) {
    parser.skip_newlines_ = skip;
  }
  ~NewlineMode() { parser_.skip_newlines_ = saved_; }
  NewlineMode(const NewlineMode&) = delete;
  NewlineMode& operator=(const NewlineMode&) = delete;

 private:
  Parser& parser_;
  bool saved_;
};

// 1 + the depth of the deepest expression directly inside the node.
std::size_t node_depth(const Node& node);

}  // namespace qavo::hcl::detail

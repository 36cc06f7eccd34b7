#pragma once
// PermissionRule: one rule of a permission policy, parsed from its text: a
// tool pattern, optionally followed by an argument pattern in parentheses
// ("read", "Bash(git status:*)", "write(src/**)", "mcp__fs"). Immutable; its
// patterns are compiled once, when it is built.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/in.hpp"
#include "platform/json/value.hpp"
#include "platform/text/regex.hpp"

namespace qavo::permissions {

struct CallSubject;

// How a rule is used. A deny or ask rule refuses: it matches a path as
// written, normalised or resolved (where the tool will open it), and a bash
// line when any command the line runs matches (invoked_commands: blanks,
// quotes, the program's directory, wrappers, git's global options and the
// text run by eval, trap and sh -c seen through; a command whose program
// the line does not spell matches every rule). An allow rule admits: it matches a path only when both its
// normalised and its resolved form do, and a bash line only when bash reads
// it as one simple command of literal words (is_simple_command) that
// carries no risky option (has_risky_option).
enum class RuleUse { Refuse, Admit };

class PermissionRule {
 public:
  // The empty rule, which matches only a tool named "".
  PermissionRule() : PermissionRule(std::string()) {}
  // The rule of this text: before the first "(" the tool pattern and up to a
  // final ")" the argument pattern; without both, the whole text is the tool
  // pattern.
  explicit PermissionRule(std::string text);

  const std::string& rule() const { return rule_; }
  const std::string& tool_pattern() const { return tool_pattern_; }
  const std::optional<std::string>& arg_pattern() const { return arg_pattern_; }

  // Whether the rule covers a call of `tool_name` with these arguments,
  // paths taken relative to no workspace.
  bool matches(std::string_view tool_name, const json::Value& args, RuleUse use = RuleUse::Refuse) const;
  bool matches(const CallSubject& call, RuleUse use) const;
  // The first half of matches(): whether the rule covers the tool at all.
  bool tool_part(std::string_view tool_name) const;
  // Whether matching looks at the arguments (a call's subject is needed).
  bool reads_arguments() const { return arg_glob_.has_value(); }

  // The pattern language of rules: "prefix:*" is a plain prefix test of the
  // text as given; otherwise, on the text with "\" read as "/", "**/" and
  // "**" match any run without a line feed, "*" any run without "/", "?" one
  // character other than "/", and every other character itself. On a bash
  // command, "prefix:*" instead takes a command whose words begin with the
  // prefix's words, each whole: "ls:*" takes "ls -la", not "lsblk" nor
  // "ls/../x"; "git log:*" not "git logx".
  static bool glob_match(std::string_view pattern, std::string_view text);

  friend bool operator==(const PermissionRule& a, const PermissionRule& b) { return a.rule_ == b.rule_; }

 private:
  // A compiled pattern: the words of a ":*" prefix, or an anchored
  // expression; a pattern that does not compile is a prefix test of the
  // normalised text.
  struct Glob {
    explicit Glob(std::string_view pattern);
    // The match; `failed` when the expression gave up (its match limit).
    bool matches(std::string_view text, bool& failed) const;
    // The ":*" form on a command's words; the first is compared with
    // `program` instead when the prefix names the program by a path. With
    // `expands`, the first also matches a program word that bash may turn
    // into the prefix's program (may_name).
    bool begins(std::span<const std::string> words, std::string_view program, bool expands = false) const;
    std::optional<std::vector<std::string>> words;  // the ":*" form, on commands
    std::string prefix;                             // the prefix tests
    bool prefix_as_given = false;                   // the ":*" form: the text is not normalised
    std::optional<text::Regex> regex;
  };

  bool arg_part(const CallSubject& call, RuleUse use) const;
  bool command_part(const CallSubject& call, RuleUse use) const;

  std::string rule_;
  std::string tool_pattern_;
  std::optional<std::string> arg_pattern_;
  std::optional<Glob> tool_glob_;  // when the tool pattern has "*" or "?"
  std::optional<Glob> arg_glob_;   // when the argument pattern is present and not "*"
  // A grep rule's argument pattern split at its first " ": what an admitted
  // call's search pattern and path must each match alone.
  std::optional<Glob> search_glob_;
  std::optional<Glob> path_glob_;
};

// Written as {"rule": text}; read from a string or from an object whose
// "rule" is a string.
void to_json(json::Ordered& j, const PermissionRule& r);
json::Status read_json(json::In in, PermissionRule& r);

}  // namespace qavo::permissions

#include "permissions/permission_rule.hpp"

#include <algorithm>
#include <variant>

#include "permissions/call_subject.hpp"
#include "permissions/invoked_command.hpp"
#include "permissions/shell_commands.hpp"
#include "platform/json/record.hpp"
#include "platform/text/case.hpp"
#include "tool_server_name.hpp"

namespace qavo::permissions {
namespace {

std::string slashes(std::string_view text) {
  std::string out(text);
  std::ranges::replace(out, '\\', '/');
  return out;
}

// "mcp__fs" (or "mcp__fs__", or "mcp__" for every server) names a tool
// server: it covers that name and the names below it ("mcp__fs__read"),
// never a longer server name ("mcp__fs2__read"). A name with a tool part
// ("mcp__fs__read") names that tool only, not "mcp__fs__read__all".
bool covers_server_prefix(std::string_view pattern, std::string_view tool_name) {
  if (pattern.size() < kToolServerPrefix.size() || !is_tool_server_name(pattern) ||
      !tool_name.starts_with(pattern))
    return false;
  if (const auto named = split_tool_server_name(pattern); named && !named->tool.empty()) return false;
  const std::string_view rest = tool_name.substr(pattern.size());
  return rest.empty() || pattern.ends_with(kToolServerSeparator) || rest.starts_with(kToolServerSeparator);
}

// A rule given as an object: its "rule" member.
struct RuleObject {
  std::string rule;
};
json::Status read_json(json::In in, RuleObject& r) {
  return json::RecordReader(in, "struct RuleObject").required("rule", r.rule).read();
}

// The words of a rule's ":*" prefix, as bash would split and unquote them;
// nothing when it spells more than one command, which only the plain
// prefix test can match.
std::optional<std::vector<std::string>> prefix_words(std::string_view prefix) {
  const auto commands = shell_commands(prefix);
  if (commands.size() > 1) return std::nullopt;
  std::vector<std::string> words;
  if (!commands.empty())
    for (const ShellWord& w : commands.front().words) words.push_back(w.text);
  return words;
}

}  // namespace

PermissionRule::Glob::Glob(std::string_view pattern) {
  if (pattern.size() >= 2 && pattern.ends_with(":*")) {
    prefix = pattern.substr(0, pattern.size() - 2);
    prefix_as_given = true;
    words = prefix_words(prefix);
    return;
  }
  std::string expression = "\\A";
  std::string literal;
  const auto flush = [&] {
    expression += text::Regex::escape(literal);
    literal.clear();
  };
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
      flush();
      expression += "[^\\n]*";
      // The separator after the stars goes with them, so "a/**/b" also takes "a/b".
      i += i + 2 < pattern.size() && pattern[i + 2] == '/' ? 2 : 1;
    } else if (c == '*') {
      flush();
      expression += "[^/\\\\]*";
    } else if (c == '?') {
      flush();
      expression += "[^/\\\\]";
    } else {
      literal += c;
    }
  }
  flush();
  expression += "\\z";
  if (auto compiled = text::Regex::compile(expression)) {
    regex = std::move(*compiled);
  } else {
    prefix = pattern;
  }
}

bool PermissionRule::Glob::begins(std::span<const std::string> given, std::string_view program,
                                  bool expands) const {
  if (given.size() < words->size()) return false;
  for (std::size_t i = 0; i < words->size(); ++i) {
    const std::string& w = (*words)[i];
    if (i > 0) {
      if (given[i] != w) return false;
    } else if (w.find('/') != std::string::npos ? program != w : given[i] != w) {
      if (!expands || w.find('/') != std::string::npos || !may_name(program, w)) return false;
    }
  }
  return true;
}

bool PermissionRule::Glob::matches(std::string_view text, bool& failed) const {
  if (prefix_as_given) return text.starts_with(prefix);
  const std::string normalised = slashes(text);
  if (!regex) return std::string_view(normalised).starts_with(prefix);
  const auto matched = regex->is_match(normalised);
  if (!matched) {
    failed = true;
    return false;
  }
  return *matched;
}

PermissionRule::PermissionRule(std::string text) : rule_(std::move(text)) {
  const std::size_t open = rule_.find('(');
  if (open != std::string::npos && rule_.ends_with(')')) {
    tool_pattern_ = rule_.substr(0, open);
    arg_pattern_ = rule_.substr(open + 1, rule_.size() - open - 2);
  } else {
    tool_pattern_ = rule_;
  }
  if (has_wildcard(tool_pattern_)) tool_glob_.emplace(tool_pattern_);
  if (arg_pattern_ && *arg_pattern_ != "*") arg_glob_.emplace(*arg_pattern_);
  if (const std::size_t space = arg_pattern_ ? arg_pattern_->find(' ') : std::string::npos;
      space != std::string::npos && !arg_pattern_->ends_with(":*")) {
    search_glob_.emplace(std::string_view(*arg_pattern_).substr(0, space));
    path_glob_.emplace(std::string_view(*arg_pattern_).substr(space + 1));
  }
}

bool PermissionRule::glob_match(std::string_view pattern, std::string_view text) {
  bool failed = false;
  return Glob(pattern).matches(text, failed);
}

bool PermissionRule::matches(std::string_view tool_name, const json::Value& args, RuleUse use) const {
  return matches(CallSubject::of(tool_name, args, nullptr), use);
}

bool PermissionRule::matches(const CallSubject& call, RuleUse use) const {
  return tool_part(call.tool_name) && (!arg_glob_ || arg_part(call, use));
}

bool PermissionRule::tool_part(std::string_view tool_name) const {
  if (tool_glob_) {
    bool failed = false;
    return tool_glob_->matches(tool_name, failed);
  }
  return covers_server_prefix(tool_pattern_, tool_name) ||
         text::eq_ignore_ascii_case(tool_pattern_, tool_name);
}

bool PermissionRule::arg_part(const CallSubject& call, RuleUse use) const {
  if (call.shell_command) return command_part(call, use);
  // A pattern that gives up on a text counts as a match for a refusing rule
  // and as none for an admitting one: either way the call is not let through.
  const auto test = [&](std::string_view text) {
    bool failed = false;
    const bool matched = arg_glob_->matches(text, failed);
    return failed ? use == RuleUse::Refuse : matched;
  };
  if (use == RuleUse::Refuse)
    return test(call.key_text) || std::ranges::any_of(call.normalised, test) ||
           std::ranges::any_of(call.resolved, test);
  // Admitting: the file named and the file opened must both be covered, so a
  // link in "src/" cannot lend a rule on "src/**" a file elsewhere.
  const bool named =
      call.normalised.empty() ? test(call.key_text) : std::ranges::any_of(call.normalised, test);
  if (!named || !(call.resolved.empty() || std::ranges::any_of(call.resolved, test))) return false;
  if (call.pattern_part == 0 || !path_glob_) return true;
  // grep's "pattern path": a search pattern that holds " src/" must not
  // carry another path into "** src/**", so each part meets its own.
  const auto part = [&](const Glob& glob, std::string_view text) {
    bool failed = false;
    return glob.matches(text, failed) && !failed;
  };
  const auto path_part = [&](std::string_view text) {
    return part(*path_glob_, text.substr(call.pattern_part));
  };
  return part(*search_glob_, std::string_view(call.key_text).substr(0, call.pattern_part - 1)) &&
         std::ranges::any_of(call.normalised, path_part) &&
         (call.resolved.empty() || std::ranges::any_of(call.resolved, path_part));
}

bool PermissionRule::command_part(const CallSubject& call, RuleUse use) const {
  const Glob& glob = *arg_glob_;
  if (use == RuleUse::Refuse) {
    // Any command of the line, however spelled, that the rule names; a line
    // that hides commands deeper than they are read, or runs one that the
    // line does not spell, counts as naming it.
    if (call.unread || std::ranges::any_of(call.commands, &InvokedCommand::any_program)) return true;
    if (glob.words)
      return glob.words->empty() || std::ranges::any_of(call.commands, [&](const InvokedCommand& c) {
               return glob.begins(c.words, c.program, c.program_expands);
             });
    bool failed = false;
    const auto test = [&](std::string_view text) { return glob.matches(text, failed) || failed; };
    return test(call.key_text) ||
           std::ranges::any_of(call.commands, [&](const InvokedCommand& c) { return test(c.text); });
  }
  // Admitting: "git status:*" allows "git status -s", never "git status; rm -rf ~"
  // nor "git status >file" nor "git -c core.pager=sh status": whatever the
  // rule spells out, a line that makes bash do more than run one command of
  // literal words, or a reading program more than read, needs another answer.
  if (!call.simple || call.risky) return false;
  if (glob.words) {
    std::vector<std::string> words;
    for (const ShellWord& w : call.simple->words) words.push_back(w.text);
    // The program as written: "headers/../bin/sh" is not "head".
    return glob.begins(words, words.empty() ? std::string_view() : std::string_view(words.front()));
  }
  bool failed = false;
  return glob.matches(call.key_text, failed) && !failed;
}

void to_json(json::Ordered& j, const PermissionRule& r) { json::ObjectWriter(j).field("rule", r.rule()); }

json::Status read_json(json::In in, PermissionRule& r) {
  std::variant<std::string, RuleObject> repr;
  if (auto st = json::read_untagged(in, "RuleRepr", repr); !st) return st;
  r = PermissionRule(std::holds_alternative<std::string>(repr) ? std::get<std::string>(std::move(repr))
                                                               : std::get<RuleObject>(std::move(repr)).rule);
  return {};
}

}  // namespace qavo::permissions

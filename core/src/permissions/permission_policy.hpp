#pragma once
// PermissionPolicy: the system's permission checker. Three rule lists (deny,
// allow, ask), an on/off switch and a default decision: a disabled policy
// allows everything; otherwise the first list with a matching rule decides,
// deny before allow before ask, and the default decision when none matches.
// Built once and then shared read-only; the builders return changed copies.
//
// Paths in the arguments are matched after lexical normalisation against the
// workspace (with_workspace), so "./.env", "sub/../.env" and the absolute
// path, through the workspace's canonical name or the name it was given
// (when a link leads to it), all meet a deny rule ".env", and "src/../../x"
// meets no allow rule "src/**"; a glob is matched on its pattern below its
// search folder. With a workspace they are also matched where they lead
// ("docs/env.txt" linked to ".env", "/proc/self/root/<workspace>/.env"),
// which the file system tells: check() then blocks briefly (decide.hpp).
//
// An allow rule for bash admits one simple command of literal words that
// carries no option making a reading program run or write: a line that bash
// would read as more (";", "|", "$(", "$x", ">f", ...) or "git -c ...",
// "sed 's/a/b/w f'" falls through to the ask rules and the default. A bash
// line that an allow rule or the default would let through is denied when
// a word of a command it runs names a file that a read deny rule covers
// (the word, an option's "=value", git's "rev:path", the files a wildcard
// word expands to in the workspace, a redirection's file): "cat .env",
// "git show HEAD:.env", "cat < .env". A deny
// or ask rule for bash matches every command of the line, spelled however
// ("\rm", "'rm'", "/bin/rm", "env rm", "ls; rm", "git -C . push"). Rules
// over a shell guard against mistakes, not against a determined model:
// "Bash(xargs:*)", "Bash(env:*)" or "Bash(awk:*)" admit any program, as
// those programs run others, and a deny list over an allowed shell leaves
// "python -c" and the like.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "permissions/call_subject.hpp"
#include "permissions/permission_checker.hpp"
#include "permissions/permission_rule.hpp"
#include "platform/json/in.hpp"
#include "platform/json/value.hpp"

namespace qavo::permissions {

class PermissionPolicy final : public PermissionChecker {
 public:
  // Enabled, no rules, default decision Ask.
  PermissionPolicy() = default;

  PermissionDecision check(std::string_view tool_name, const json::Value& args) const override;
  // An Allow of the allow list is by pattern unless a matching rule names
  // the tool alone.
  PermissionVerdict verdict(std::string_view tool_name, const json::Value& args) const override;
  // Enabled and a deny rule matches.
  bool denies_by_rule(std::string_view tool_name, const json::Value& args) const override;

  // Copies with one deny rule appended, with one rule per text appended to
  // the deny or the allow list, in order.
  PermissionPolicy deny(std::string_view rule) const;
  PermissionPolicy deny_all(const std::vector<std::string>& rules) const;
  PermissionPolicy allow_all(const std::vector<std::string>& rules) const;
  // Copies with another default decision, switch, or workspace (an absolute
  // directory; relative paths in arguments are taken inside its canonical
  // form; with_workspace resolves links, so it blocks briefly).
  PermissionPolicy with_default_decision(PermissionDecision decision) const;
  PermissionPolicy with_enabled(bool enabled) const;
  PermissionPolicy with_workspace(const std::filesystem::path& workspace) const;
  // The same with the workspace's roots already found (WorkspaceRoots::of).
  PermissionPolicy with_workspace_roots(std::optional<WorkspaceRoots> roots) const;

  const std::vector<PermissionRule>& deny_rules() const { return deny_; }
  const std::vector<PermissionRule>& allow_rules() const { return allow_; }
  const std::vector<PermissionRule>& ask_rules() const { return ask_; }
  PermissionDecision default_decision() const { return default_decision_; }
  bool enabled() const { return enabled_; }
  // The workspace's root (WorkspaceRoots): lexically normal, without a trailing "/".
  std::optional<std::string> workspace() const;

  // The JSON form {"deny", "allow", "ask", "default_decision", "enabled"};
  // every key optional when read. The workspace is no part of it.
  friend void to_json(json::Ordered& j, const PermissionPolicy& p);
  friend json::Status read_json(json::In in, PermissionPolicy& p);

 private:
  std::vector<PermissionRule> deny_;
  std::vector<PermissionRule> allow_;
  std::vector<PermissionRule> ask_;
  PermissionDecision default_decision_ = PermissionDecision::Ask;
  bool enabled_ = true;
  std::optional<WorkspaceRoots> workspace_;
};

}  // namespace qavo::permissions

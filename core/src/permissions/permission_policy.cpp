#include "permissions/permission_policy.hpp"

#include <glob.h>

#include <algorithm>
#include <string>
#include <vector>

#include "permissions/call_subject.hpp"
#include "permissions/invoked_command.hpp"
#include "platform/json/record.hpp"
#include "protocol/tool_facts.hpp"

namespace qavo::permissions {
namespace {

// A call's subject, built on first need: most rules name another tool or no
// argument pattern, and the subject of most tools is a dump of the arguments.
class LazySubject {
 public:
  LazySubject(std::string_view tool_name, const json::Value& args, const WorkspaceRoots* workspace)
      : tool_name_(tool_name), args_(args), workspace_(workspace) {}
  std::string_view tool_name() const { return tool_name_; }
  const CallSubject& get() {
    if (!subject_) subject_ = CallSubject::of(tool_name_, args_, workspace_);
    return *subject_;
  }

 private:
  std::string_view tool_name_;
  const json::Value& args_;
  const WorkspaceRoots* workspace_;
  std::optional<CallSubject> subject_;
};

bool any_matches(const std::vector<PermissionRule>& rules, LazySubject& call, RuleUse use) {
  return std::ranges::any_of(rules, [&](const PermissionRule& r) {
    if (!r.tool_part(call.tool_name())) return false;
    return !r.reads_arguments() || r.matches(call.get(), use);
  });
}

// The paths a word of a command may name to the program: the word; an
// option's value ("--file=x"); the path of git's "rev:path"; and, for a
// word with wildcards, the files it may expand to below `root`. At most
// kMaxExpanded names a word.
constexpr std::size_t kMaxExpanded = 4096;

void named_paths(const std::string& word, bool git, const std::string& root, std::vector<std::string>& out) {
  if (word.empty()) return;
  out.push_back(word);
  if (word.starts_with('-'))
    if (const std::size_t eq = word.find('='); eq != std::string::npos) out.push_back(word.substr(eq + 1));
  if (git)
    if (const std::size_t colon = word.find(':'); colon != std::string::npos)
      out.push_back(word.substr(colon + 1));
  if (word.find_first_of("*?[{") == std::string::npos || root.empty()) return;
  const std::string pattern = word.starts_with('/') ? word : root + "/" + word;
  glob_t found{};
  if (::glob(pattern.c_str(), GLOB_NOSORT | GLOB_BRACE | GLOB_TILDE, nullptr, &found) == 0)
    for (std::size_t i = 0; i < found.gl_pathc && i < kMaxExpanded; ++i) out.emplace_back(found.gl_pathv[i]);
  ::globfree(&found);
}

// Whether a bash call names, in a word of a command it runs, a file that a
// read deny rule covers: an admitted command must not show what `read`
// may not ("cat .env", "git show HEAD:.env").
bool names_unreadable(const std::vector<PermissionRule>& deny, LazySubject& call,
                      const WorkspaceRoots* workspace) {
  // Only a shell line names files so; its subject is not made for others.
  if (protocol::tool_facts(call.tool_name(), protocol::NameMatch::IgnoringAsciiCase).permission_key !=
      protocol::PermissionKey::Command)
    return false;
  // The rules that name files: one without an argument pattern is about
  // the read tool as such, and would refuse every word.
  const std::string_view read = "read";
  const auto on_files = [read](const PermissionRule& r) { return r.tool_part(read) && r.reads_arguments(); };
  if (std::ranges::none_of(deny, on_files)) return false;
  const CallSubject& subject = call.get();
  static const std::string kReadKey(protocol::tool_facts(read).permission_argument);
  std::vector<std::string> paths;
  for (const InvokedCommand& command : subject.commands)
    for (std::size_t i = 1; i < command.words.size(); ++i)
      named_paths(command.words[i], command.words.front() == "git", workspace ? workspace->root : "", paths);
  for (const std::string& target : subject.redirected)
    named_paths(target, false, workspace ? workspace->root : "", paths);
  return std::ranges::any_of(paths, [&](const std::string& path) {
    const json::Value args{{kReadKey, path}};
    LazySubject reading(read, args, workspace);
    return std::ranges::any_of(deny, [&](const PermissionRule& r) {
      return on_files(r) && r.matches(reading.get(), RuleUse::Refuse);
    });
  });
}

void append(std::vector<PermissionRule>& list, const std::vector<std::string>& rules) {
  for (const std::string& text : rules) list.emplace_back(text);
}

}  // namespace

PermissionDecision PermissionPolicy::check(std::string_view tool_name, const json::Value& args) const {
  return verdict(tool_name, args).decision;
}

PermissionVerdict PermissionPolicy::verdict(std::string_view tool_name, const json::Value& args) const {
  if (!enabled_) return {PermissionDecision::Allow};
  const WorkspaceRoots* workspace = workspace_ ? &*workspace_ : nullptr;
  LazySubject call(tool_name, args, workspace);
  if (any_matches(deny_, call, RuleUse::Refuse)) return {PermissionDecision::Deny};
  // A bash line that would be let through is refused when it shows a file
  // that a read deny rule covers.
  const auto unreadable = [&] { return names_unreadable(deny_, call, workspace); };
  if (any_matches(allow_, call, RuleUse::Admit)) {
    if (unreadable()) return {PermissionDecision::Deny};
    const bool whole = std::ranges::any_of(
        allow_, [&](const PermissionRule& r) { return r.tool_part(tool_name) && !r.reads_arguments(); });
    return {PermissionDecision::Allow, !whole};
  }
  if (any_matches(ask_, call, RuleUse::Refuse)) return {PermissionDecision::Ask};
  if (default_decision_ == PermissionDecision::Allow && unreadable()) return {PermissionDecision::Deny};
  return {default_decision_};
}

bool PermissionPolicy::denies_by_rule(std::string_view tool_name, const json::Value& args) const {
  if (!enabled_) return false;
  LazySubject call(tool_name, args, workspace_ ? &*workspace_ : nullptr);
  return any_matches(deny_, call, RuleUse::Refuse);
}

PermissionPolicy PermissionPolicy::deny(std::string_view rule) const { return deny_all({std::string(rule)}); }

PermissionPolicy PermissionPolicy::deny_all(const std::vector<std::string>& rules) const {
  PermissionPolicy out = *this;
  append(out.deny_, rules);
  return out;
}

PermissionPolicy PermissionPolicy::allow_all(const std::vector<std::string>& rules) const {
  PermissionPolicy out = *this;
  append(out.allow_, rules);
  return out;
}

PermissionPolicy PermissionPolicy::with_default_decision(PermissionDecision decision) const {
  PermissionPolicy out = *this;
  out.default_decision_ = decision;
  return out;
}

PermissionPolicy PermissionPolicy::with_enabled(bool enabled) const {
  PermissionPolicy out = *this;
  out.enabled_ = enabled;
  return out;
}

PermissionPolicy PermissionPolicy::with_workspace(const std::filesystem::path& workspace) const {
  return with_workspace_roots(WorkspaceRoots::of(workspace));
}

PermissionPolicy PermissionPolicy::with_workspace_roots(std::optional<WorkspaceRoots> roots) const {
  PermissionPolicy out = *this;
  out.workspace_ = std::move(roots);
  return out;
}

std::optional<std::string> PermissionPolicy::workspace() const {
  if (!workspace_) return std::nullopt;
  return workspace_->root;
}

void to_json(json::Ordered& j, const PermissionPolicy& p) {
  json::ObjectWriter(j)
      .field("deny", p.deny_)
      .field("allow", p.allow_)
      .field("ask", p.ask_)
      .field("default_decision", p.default_decision_)
      .field("enabled", p.enabled_);
}

json::Status read_json(json::In in, PermissionPolicy& p) {
  return json::RecordReader(in, "struct PermissionPolicy")
      .defaulted("deny", p.deny_)
      .defaulted("allow", p.allow_)
      .defaulted("ask", p.ask_)
      .defaulted("default_decision", p.default_decision_)
      .defaulted("enabled", p.enabled_)
      .read();
}

}  // namespace qavo::permissions

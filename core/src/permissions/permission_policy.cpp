#include "permissions/permission_policy.hpp"

#include <algorithm>

#include "permissions/call_subject.hpp"
#include "platform/json/record.hpp"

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

void append(std::vector<PermissionRule>& list, const std::vector<std::string>& rules) {
  for (const std::string& text : rules) list.emplace_back(text);
}

}  // namespace

PermissionDecision PermissionPolicy::check(std::string_view tool_name, const json::Value& args) const {
  return verdict(tool_name, args).decision;
}

PermissionVerdict PermissionPolicy::verdict(std::string_view tool_name, const json::Value& args) const {
  if (!enabled_) return {PermissionDecision::Allow};
  LazySubject call(tool_name, args, workspace_ ? &*workspace_ : nullptr);
  if (any_matches(deny_, call, RuleUse::Refuse)) return {PermissionDecision::Deny};
  if (any_matches(allow_, call, RuleUse::Admit)) {
    const bool whole = std::ranges::any_of(
        allow_, [&](const PermissionRule& r) { return r.tool_part(tool_name) && !r.reads_arguments(); });
    return {PermissionDecision::Allow, !whole};
  }
  if (any_matches(ask_, call, RuleUse::Refuse)) return {PermissionDecision::Ask};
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

/*
 * Chained steps that fill in a session's options: each is called on an rvalue, changes it and
 * moves the whole object out, so a named object must be moved into the chain. Where two steps set
 * the same field the later one wins, while with_agent_dir adds to a list. The two store steps also
 * keep a pair of fields in agreement: either a store, or the directory of one that could not be
 * opened.
 */
#include "api/session_options.hpp"

#include <algorithm>
#include <cmath>

#include "api/wait_for_store.hpp"
#include "permissions/permission_policy.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/trace/log.hpp"
#include "security/default_security_provider.hpp"
#include "store/file_session_store.hpp"

namespace qavo::api {

SessionOptions SessionOptions::with_model(std::string provider_model) && {
  model = std::move(provider_model);
  return std::move(*this);
}

SessionOptions SessionOptions::with_session_id(std::string id) && {
  session_id = std::move(id);
  return std::move(*this);
}

SessionOptions SessionOptions::with_prompt_slots(SystemPromptSlots slots) && {
  prompt_slots = std::move(slots);
  return std::move(*this);
}

SessionOptions SessionOptions::with_queue_config(session_lane_queue::SessionQueueConfig config) && {
  queue_config = std::move(config);
  return std::move(*this);
}

SessionOptions SessionOptions::with_agent_dir(std::filesystem::path dir) && {
  agent_dirs.push_back(std::move(dir));
  return std::move(*this);
}

SessionOptions SessionOptions::with_hook_executor(std::shared_ptr<hooks::HookExecutor> executor) && {
  hook_executor = std::move(executor);
  return std::move(*this);
}

SessionOptions SessionOptions::with_session_store(std::shared_ptr<store::SessionStore> store) && {
  session_store = std::move(store);
  // Forgets the directory an earlier failed with_file_session_store left, which this store now
  // supersedes.
  file_session_store_dir.reset();
  return std::move(*this);
}

SessionOptions SessionOptions::with_file_session_store(std::string dir) && {
  // `dir` is not moved here, because the failure path below still has to record it.
  auto created = wait_for_store(store::FileSessionStore::create(dir));
  // Two layers to test: whether the wait gave a result at all, and whether that result holds a
  // store.
  if (created && *created) {
    session_store = std::move(**created);
    file_session_store_dir.reset();
    return std::move(*this);
  }
  // Only an inner failure carries an error to log; a wait that gave no result passes here
  // silently.
  if (created) trace::warn("Failed to create file session store: {}", created->error().to_string());
  // Not an earlier store instead: a session that saves somewhere else than
  // asked, or nowhere, would report its saves as done.
  session_store = nullptr;
  // Kept beside the null store, so the options still show which directory was asked for.
  file_session_store_dir = std::move(dir);
  return std::move(*this);
}

SessionOptions SessionOptions::with_builtin_skills() && {
  skill_registry = skills::SkillRegistry::with_builtins();
  return std::move(*this);
}

SessionOptions SessionOptions::with_skill_registry(std::shared_ptr<skills::SkillRegistry> registry) && {
  skill_registry = std::move(registry);
  return std::move(*this);
}

SessionOptions SessionOptions::with_permissive_policy() && {
  permission_checker = std::make_shared<permissions::PermissionPolicy>(
      permissions::PermissionPolicy().with_default_decision(permissions::PermissionDecision::Allow));
  return std::move(*this);
}

SessionOptions SessionOptions::with_permission_checker(
    std::shared_ptr<permissions::PermissionChecker> checker) && {
  permission_checker = std::move(checker);
  return std::move(*this);
}

SessionOptions SessionOptions::with_default_security() && {
  security_provider = security::DefaultSecurityProvider::with_config({});
  return std::move(*this);
}

SessionOptions SessionOptions::with_auto_compact_threshold(float threshold) && {
  // NaN is passed through, since std::clamp needs values that can be ordered; others are limited,
  // so 1.5 becomes 1.0 and -0.2 becomes 0.0.
  auto_compact_threshold = std::isnan(threshold) ? threshold : std::clamp(threshold, 0.0f, 1.0f);
  return std::move(*this);
}

}  // namespace qavo::api

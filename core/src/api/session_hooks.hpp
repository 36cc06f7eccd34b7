#pragma once
// The session's hooks: its own engine, where the host registers hooks and
// their handlers, and the host's executor (a supervisor's), which its runs
// fire instead while it is there. A supervised session keeps and counts the
// hooks registered on its own engine, but its runs fire them only once the
// host's executor is lost. Both executors keep their own locks.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "hooks/hook_engine.hpp"

namespace qavo::api {

class SessionHooks {
 public:
  // `engine` is never null; `host` may be.
  SessionHooks(std::shared_ptr<hooks::HookEngine> engine, std::shared_ptr<hooks::HookExecutor> host)
      : engine_(std::move(engine)), host_(std::move(host)) {}
  SessionHooks(const SessionHooks&) = delete;
  SessionHooks& operator=(const SessionHooks&) = delete;

  // The session's own engine; never null.
  const std::shared_ptr<hooks::HookEngine>& engine() const { return engine_; }
  // The host's executor; null without one.
  const std::shared_ptr<hooks::HookExecutor>& host_executor() const { return host_; }
  // What the next run fires: the host's executor until it is lost, then the
  // session's own engine.
  std::shared_ptr<hooks::HookExecutor> for_run() const;
  // Why the host's executor was lost, once it was (its supervisor's link).
  std::optional<std::string> host_lost() const { return host_ ? host_->lost() : std::nullopt; }

  std::size_t count() const { return engine_->hook_count(); }
  // Replaces a hook of the same id.
  void register_hook(hooks::Hook hook) { engine_->register_hook(std::move(hook)); }
  // The removed hook, or nullopt; a handler bound to the id stays bound.
  std::optional<hooks::Hook> unregister_hook(const std::string& id) { return engine_->unregister_hook(id); }
  void register_handler(const std::string& id, std::shared_ptr<hooks::HookHandler> handler) {
    engine_->register_handler(id, std::move(handler));
  }
  void unregister_handler(const std::string& id) { engine_->unregister_handler(id); }

 private:
  const std::shared_ptr<hooks::HookEngine> engine_;
  const std::shared_ptr<hooks::HookExecutor> host_;
};

}  // namespace qavo::api

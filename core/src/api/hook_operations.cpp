// The hook operations of a live session: pass-throughs to its own engine.
#include "api/agent_session.hpp"

namespace qavo::api {

std::size_t AgentSession::hook_count() const { return hook_engine->hook_count(); }

void AgentSession::register_hook(hooks::Hook hook) { hook_engine->register_hook(std::move(hook)); }

std::optional<hooks::Hook> AgentSession::unregister_hook(const std::string& id) {
  return hook_engine->unregister_hook(id);
}

void AgentSession::register_hook_handler(const std::string& id, std::shared_ptr<hooks::HookHandler> handler) {
  hook_engine->register_handler(id, std::move(handler));
}

void AgentSession::unregister_hook_handler(const std::string& id) { hook_engine->unregister_handler(id); }

}  // namespace qavo::api

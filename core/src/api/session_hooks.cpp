#include "api/session_hooks.hpp"

namespace qavo::api {

// A host's executor (the supervisor's) replaces the session's own engine
// until it is lost; the session's own hooks apply again from the next run.
std::shared_ptr<hooks::HookExecutor> SessionHooks::for_run() const {
  if (host_ && !host_->lost()) return host_;
  return engine_;
}

}  // namespace qavo::api

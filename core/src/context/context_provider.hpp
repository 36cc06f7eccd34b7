#pragma once
// An outside source of extra knowledge that the agent consults before it
// answers. No provider is built in; callers supply them in the run settings,
// shared between runs, so implementations must accept concurrent calls.
#include <string>

#include "context/context_query.hpp"
#include "context/context_result.hpp"
#include "platform/base/error.hpp"
#include "platform/runtime/task.hpp"

namespace qavo {

class ContextProvider {
 public:
  virtual ~ContextProvider() = default;

  // The provider's name, used in log lines and events.
  virtual std::string name() const = 0;

  // The items for this query. A failure leaves the provider out of the run.
  virtual rt::Task<Expected<ContextResult>> query(ContextQuery query) = 0;

  // Called after a finished run that has a session id.
  virtual rt::Task<Expected<void>> on_turn_complete(std::string session_id, std::string prompt,
                                                    std::string response) = 0;
};

}  // namespace qavo

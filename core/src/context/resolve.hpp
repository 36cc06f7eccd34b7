#pragma once
// The turn loop's exchange with the run's context providers: asking all of
// them about the prompt before the first model call, and telling them after
// a successful run that the turn is complete. Every provider of one step is
// called at once, and the step waits for the slowest; there is no time limit
// (bound it from outside when needed, e.g. with rt::timeout).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/context_provider.hpp"
#include "context/context_result.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/task.hpp"
#include "protocol/agent_event.hpp"
#include "protocol/event_sender.hpp"

namespace qavo {

using ContextProviders = std::vector<std::shared_ptr<ContextProvider>>;

// The answers to one query made from `prompt` and the session id (the empty
// text when absent), in provider order. Failed providers are logged and left
// out, as are answers without items. Sends context_resolving and
// context_resolved on `events` when given. nullopt, with no query, event or
// log, when `providers` is empty: the run then uses its plain system prompt.
rt::Task<std::optional<std::vector<ContextResult>>> resolve_context(
    ContextProviders providers, std::string prompt, std::optional<std::string> session_id,
    std::optional<protocol::EventSender> events);

// Calls on_turn_complete(session id, prompt, response) on every provider and
// logs each failure; does nothing when the run has no session id.
rt::Task<void> notify_turn_complete(ContextProviders providers, std::optional<std::string> session_id,
                                    std::string prompt, std::string response);

}  // namespace qavo

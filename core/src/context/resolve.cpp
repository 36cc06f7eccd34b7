#include "context/resolve.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <utility>

#include "platform/runtime/join_all.hpp"
#include "platform/trace/log.hpp"

namespace qavo {

namespace {

namespace asio = boost::asio;

// One provider call whose throw becomes a failure of that provider alone;
// only the cancellation of the whole step passes through.
template <class T>
rt::Task<Expected<T>> guarded(rt::Task<Expected<T>> call) {
  std::string failure;
  try {
    co_return co_await std::move(call);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  co_return std::unexpected(Error(std::move(failure)));
}

// Runs every call at once as children of the awaiting coroutine, on its own
// executor (the run's strand), and gives the outcomes in the order of
// `calls`, whatever the order of completion. Once all have ended, the
// cancellation of the step, if any, is rethrown.
template <class T>
rt::Task<std::vector<Expected<T>>> query_all(std::vector<rt::Task<Expected<T>>> calls) {
  std::vector<rt::Task<Expected<T>>> guarded_calls;
  guarded_calls.reserve(calls.size());
  for (auto& call : calls) guarded_calls.push_back(guarded(std::move(call)));
  auto results = co_await rt::join_all(std::move(guarded_calls));
  std::vector<Expected<T>> values;
  values.reserve(results.size());
  for (auto& result : results) {
    if (!result) std::rethrow_exception(result.error());
    values.push_back(std::move(*result));
  }
  co_return values;
}

}  // namespace

rt::Task<std::optional<std::vector<ContextResult>>> resolve_context(
    ContextProviders providers, std::string prompt, std::optional<std::string> session_id,
    std::optional<protocol::EventSender> events) {
  if (providers.empty()) co_return std::nullopt;

  if (events) {
    protocol::AgentEvent::ContextResolving resolving;
    for (const auto& provider : providers) resolving.providers.push_back(provider->name());
    protocol::AgentEvent event(std::move(resolving));
    co_await events->send(std::move(event));  // a receiver that is gone loses it
  }
  trace::info("Context resolution started", {{"qavo.context.providers", providers.size()}});

  const ContextQuery query = ContextQuery(std::move(prompt)).with_session_id(session_id.value_or(""));
  std::vector<rt::Task<Expected<ContextResult>>> calls;
  calls.reserve(providers.size());
  for (const auto& provider : providers) calls.push_back(provider->query(query));
  std::vector<Expected<ContextResult>> answers = co_await query_all(std::move(calls));

  std::vector<ContextResult> kept;
  std::uint64_t total_items = 0;
  std::uint64_t total_tokens = 0;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (!answers[i]) {
      trace::warn("Context provider '{}' failed: {}", providers[i]->name(), answers[i].error().to_string());
      continue;
    }
    if (answers[i]->items.empty()) continue;  // nothing to add to the prompt
    total_items += answers[i]->items.size();
    total_tokens += answers[i]->total_tokens;
    kept.push_back(std::move(*answers[i]));
  }

  if (events) {
    trace::info("Context resolution completed",
                {{"context_items", total_items}, {"context_tokens", total_tokens}});
    protocol::AgentEvent::ContextResolved resolved;
    resolved.total_items = total_items;
    resolved.total_tokens = total_tokens;
    protocol::AgentEvent event(std::move(resolved));
    co_await events->send(std::move(event));
  }
  co_return kept;
}

rt::Task<void> notify_turn_complete(ContextProviders providers, std::optional<std::string> session_id,
                                    std::string prompt, std::string response) {
  if (!session_id || providers.empty()) co_return;
  std::vector<rt::Task<Expected<void>>> calls;
  calls.reserve(providers.size());
  for (const auto& provider : providers)
    calls.push_back(provider->on_turn_complete(*session_id, prompt, response));
  std::vector<Expected<void>> outcomes = co_await query_all(std::move(calls));
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (!outcomes[i]) {
      trace::warn("Context provider '{}' on_turn_complete failed: {}", providers[i]->name(),
                  outcomes[i].error().to_string());
    }
  }
}

}  // namespace qavo

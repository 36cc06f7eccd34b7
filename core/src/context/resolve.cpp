#include "context/resolve.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <utility>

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
// `calls`, whatever the order of completion.
template <class T>
rt::Task<std::vector<Expected<T>>> join_all(std::vector<rt::Task<Expected<T>>> calls) {
  const rt::Executor ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, guarded(std::declval<rt::Task<Expected<T>>>()), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(calls.size());
  for (auto& call : calls) ops.push_back(asio::co_spawn(ex, guarded(std::move(call)), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  const auto condition = asio::experimental::wait_for_all();
  auto [order, errors, values] = co_await group.async_wait(condition, asio::deferred);
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  co_return std::move(values);
}

}  // namespace

rt::Task<std::optional<std::vector<ContextResult>>> resolve_context(
    ContextProviders providers, std::string prompt, std::optional<std::string> session_id,
    std::optional<rt::Sender<protocol::AgentEvent>> events) {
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
  std::vector<Expected<ContextResult>> answers = co_await join_all(std::move(calls));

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
  std::vector<Expected<void>> outcomes = co_await join_all(std::move(calls));
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (!outcomes[i]) {
      trace::warn("Context provider '{}' on_turn_complete failed: {}", providers[i]->name(),
                  outcomes[i].error().to_string());
    }
  }
}

}  // namespace qavo

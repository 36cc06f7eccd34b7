#include "platform/runtime/race.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/runtime/runtime.hpp"

namespace qavo::rt::detail {

namespace asio = boost::asio;

// Both sides run on one strand, so the racing completions are serialised with
// the task. The other side counts as first only when it really happened: a
// wait of its own that was cancelled (the caller was) does not.
Task<bool> race_cancel(CancellationToken token, Task<void> body) {
  auto ex = child_executor(co_await asio::this_coro::executor);
  auto [order, body_error, token_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(body), asio::deferred),
                                                       asio::co_spawn(ex, token.cancelled(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (body_error) std::rethrow_exception(body_error);
  co_return order[0] == 1 && !token_error;
}

Task<bool> race_timeout(Clock::duration limit, Task<void> body) {
  auto ex = child_executor(co_await asio::this_coro::executor);
  asio::steady_timer timer(ex, limit);
  auto [order, body_error, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(body), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (body_error) std::rethrow_exception(body_error);
  co_return order[0] == 1 && !timer_error;
}

}  // namespace qavo::rt::detail

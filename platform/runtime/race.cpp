#include "platform/runtime/race.hpp"

#include <atomic>
#include <memory>
#include <optional>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/runtime.hpp"

namespace qavo::rt::detail {
namespace {

namespace asio = boost::asio;

// One race: the body runs as a child cancelled through `signal`, and the
// other side (a token's wake-up or a timer) is armed only when the body is
// still waiting once started. A body that ends at once therefore costs no
// timer, no token waiter and no second coroutine.
struct Race {
  asio::cancellation_signal signal;  // cancels the body's current wait
  std::atomic<bool> body_ended{false};
  bool other_first = false;  // set on the body's executor while it runs
  std::optional<CancellationToken::Watch> watch;
  std::optional<asio::steady_timer> timer;

  // On the body's executor. The other side counts as first only when it
  // came while the body was still running.
  void other_came() {
    if (body_ended.load(std::memory_order_acquire)) return;
    other_first = true;
    signal.emit(asio::cancellation_type::terminal);
  }
};

// Installed in the caller's slot while the body runs. The emission goes
// through the body's executor, holding the race, so that it never reaches a
// signal that is gone or a body that has ended.
struct Forward {
  std::shared_ptr<Race> race;
  Executor ex;
  void operator()(asio::cancellation_type_t type) {
    asio::dispatch(ex, [race = race, type] {
      if (!race->body_ended.load(std::memory_order_acquire)) race->signal.emit(type);
    });
  }
};

Task<void> run_body(std::shared_ptr<Race> race, Task<void> body) {
  co_await std::move(body);
  race->body_ended.store(true, std::memory_order_release);
}

// Runs `body` against what `arm(race, ex)` sets up; true when that came
// first. On a strand (the caller's own, as a rule) the body starts inline, so
// a body that ends at once arms nothing. The caller's own cancellation
// reaches the body through the same signal.
template <class Arm>
Task<bool> race_with(Task<void> body, Arm arm) {
  const auto ex = child_executor(co_await asio::this_coro::executor);
  auto race = std::make_shared<Race>();
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot outer = state.slot();
  if (outer.is_connected()) outer.emplace<Forward>(Forward{race, ex});
  auto start = [&](auto handler) {
    asio::co_spawn(ex, run_body(race, std::move(body)),
                   asio::bind_cancellation_slot(race->signal.slot(), std::move(handler)));
    if (!race->body_ended.load(std::memory_order_acquire)) arm(race, ex);
  };
  std::exception_ptr error;
  try {
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        start, asio::use_awaitable);
  } catch (...) {
    error = std::current_exception();
  }
  if (outer.is_connected()) outer.clear();
  race->watch.reset();
  if (race->timer) race->timer->cancel();
  if (error) std::rethrow_exception(error);
  co_return race->other_first;
}

}  // namespace

Task<bool> race_cancel(CancellationToken token, Task<void> body) {
  co_return co_await race_with(std::move(body),
                               [&token](const std::shared_ptr<Race>& race, const Executor& ex) {
                                 race->watch.emplace(token.on_cancel(ex, [race] { race->other_came(); }));
                               });
}

Task<bool> race_timeout(Clock::duration limit, Task<void> body) {
  // The limit counts from the start, though the timer is armed only after
  // the body's first wait.
  const auto deadline = Clock::now() + limit;
  co_return co_await race_with(std::move(body),
                               [deadline](const std::shared_ptr<Race>& race, const Executor& ex) {
                                 race->timer.emplace(ex, deadline);
                                 race->timer->async_wait([race](boost::system::error_code ec) {
                                   if (!ec) race->other_came();
                                 });
                               });
}

}  // namespace qavo::rt::detail

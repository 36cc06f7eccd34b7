#include "platform/runtime/race.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/fork.hpp"
#include "platform/runtime/runtime.hpp"

namespace qavo::rt::detail {

// On the body's executor only (the body's waits and the deadline's check).
struct IdleState {
  Clock::duration limit;
  bool waiting = false;
  bool passed = false;
  Clock::time_point since{};  // when the current wait began
};

void idle_wait_begins(IdleState& idle) {
  idle.since = Clock::now();
  idle.waiting = true;
}

bool idle_wait_ends(IdleState& idle) {
  idle.waiting = false;
  return idle.passed;
}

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
  std::optional<std::pair<Clock::time_point, std::uint64_t>> deadline;  // its key in Deadlines
  std::shared_ptr<IdleState> idle;                                      // set when the deadline watches waits

  // On the body's executor. The other side counts as first only when it
  // came while the body was still running.
  void other_came() {
    if (body_ended.load(std::memory_order_acquire)) return;
    other_first = true;
    signal.emit(asio::cancellation_type::terminal);
  }
};

// The deadlines of every pending time limit, on one timer. A timer per limit
// would be armed and cancelled on almost every call (a limit rarely passes),
// and each cancelled wait is a completion that wakes an idle worker to do
// nothing. Here a limit that ends in time is only erased, and the timer is
// moved only when a new deadline comes before the one it is set for; a wait
// that ends with nothing due sets it for the next deadline.
class Deadlines;
Deadlines& deadlines();
void came(const std::shared_ptr<Race>& race, const Executor& ex);

class Deadlines {
 public:
  using Key = std::pair<Clock::time_point, std::uint64_t>;

  Deadlines() : timer_(rt::executor()) {}

  // Calls race->other_came() on `ex` once `at` has passed, unless removed.
  Key add(Clock::time_point at, std::shared_ptr<Race> race, Executor ex) {
    std::lock_guard lock(mu_);
    Key key{at, next_id_++};
    pending_.emplace(key, Entry{std::move(race), std::move(ex)});
    if (!armed_ || at < *armed_) arm(at);
    return key;
  }

  void remove(const Key& key) {
    // The entry holds its race: it goes after the lock is released.
    std::optional<Entry> gone;
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(key); it != pending_.end()) {
      gone.emplace(std::move(it->second));
      pending_.erase(it);
    }
  }

 private:
  struct Entry {
    std::shared_ptr<Race> race;
    Executor ex;
  };

  // Under mu_. Moving the expiry ends the wait set before (operation_aborted).
  void arm(Clock::time_point at) {
    armed_ = at;
    timer_.expires_at(at);
    timer_.async_wait([this](boost::system::error_code ec) {
      if (ec != asio::error::operation_aborted) due();
    });
  }

  void due() {
    std::vector<Entry> fired;
    {
      std::lock_guard lock(mu_);
      armed_.reset();
      const auto now = Clock::now();
      while (!pending_.empty() && pending_.begin()->first.first <= now) {
        fired.push_back(std::move(pending_.begin()->second));
        pending_.erase(pending_.begin());
      }
      if (!pending_.empty()) arm(pending_.begin()->first.first);
    }
    for (auto& e : fired) asio::post(e.ex, [race = std::move(e.race), ex = e.ex] { came(race, ex); });
  }

  std::mutex mu_;
  // Under mu_: the timer itself, the deadlines, and when its wait ends.
  asio::steady_timer timer_;
  std::map<Key, Entry> pending_;
  std::optional<Clock::time_point> armed_;
  std::uint64_t next_id_ = 0;
};

// On the race's executor, once its deadline has passed. An idle limit whose
// current wait began later (or that is not waiting) is only moved forward.
void came(const std::shared_ptr<Race>& race, const Executor& ex) {
  if (race->idle && !race->body_ended.load(std::memory_order_acquire)) {
    IdleState& idle = *race->idle;
    const auto now = Clock::now();
    if (!idle.waiting || idle.since + idle.limit > now) {
      const auto at = idle.waiting ? idle.since + idle.limit : now + idle.limit;
      race->deadline = deadlines().add(at, race, ex);
      return;
    }
    idle.passed = true;
  }
  race->other_came();
}

// Never destroyed: limits may still be pending while static destructors run.
// Its timer is on the runtime's reactor: a child made by fork has its own.
Deadlines& deadlines() {
  static PerProcess<Deadlines> d;
  return d.get();
}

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
  if (race->deadline) deadlines().remove(*race->deadline);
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
                                 race->deadline = deadlines().add(deadline, race, ex);
                               });
}

Task<bool> race_idle(std::shared_ptr<IdleState> idle, Task<void> body) {
  const auto first = Clock::now() + idle->limit;
  co_return co_await race_with(std::move(body),
                               [first, &idle](const std::shared_ptr<Race>& race, const Executor& ex) {
                                 race->idle = idle;
                                 race->deadline = deadlines().add(first, race, ex);
                               });
}

}  // namespace qavo::rt::detail

namespace qavo::rt {

IdleLimit::IdleLimit(Clock::duration limit) : state_(std::make_shared<detail::IdleState>()) {
  state_->limit = limit;
}

Task<void> with_idle_limit(IdleLimit limit, Task<void> body) {
  detail::Outcome<void> out;
  const bool passed = co_await detail::race_idle(limit.state_, detail::capture_into(out, std::move(body)));
  (void)detail::settle<void, Elapsed>(out, passed);
}

}  // namespace qavo::rt

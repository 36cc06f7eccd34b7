#include "platform/runtime/time.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <stdexcept>

namespace qavo::rt {

Task<void> sleep_until(Clock::time_point t) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, t);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

Task<void> sleep(Clock::duration d) { return sleep_until(Clock::now() + d); }

struct Interval::Impl {
  Clock::duration period;
  std::optional<Clock::time_point> next;  // unset until the first tick
};

namespace {

Task<Clock::time_point> next_tick(std::shared_ptr<Interval::Impl> impl) {
  if (!impl->next) {
    auto now = Clock::now();
    impl->next = now + impl->period;
    co_return now;
  }
  auto due = *impl->next;
  // The timer lives in this frame, on the awaiting task's executor, so that a
  // cancellation reaches it on the task's own strand.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, due);
  co_await timer.async_wait(boost::asio::use_awaitable);
  auto following = due + impl->period;
  auto now = Clock::now();
  impl->next = following > now ? following : now + impl->period;
  co_return due;
}

}  // namespace

Interval::Interval(Clock::duration period) : impl_(std::make_shared<Impl>(Impl{period, std::nullopt})) {
  if (period <= Clock::duration::zero()) throw std::invalid_argument("interval period must be positive");
}

Task<Clock::time_point> Interval::tick() { return next_tick(impl_); }

Clock::duration Interval::period() const { return impl_->period; }

}  // namespace qavo::rt

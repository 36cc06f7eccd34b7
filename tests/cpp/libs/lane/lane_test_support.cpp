/*
 * Plays out scripted attempts for the lane tests and reads back what happened. Each call of
 * execute draws the next attempt number from the shared Probe, picks the step for that number and
 * ends in a value or an error, while a guard in the coroutine frame keeps the overlap counters. A
 * test looks at the same Probe afterwards, and uses drain, keys and text_of on the events its
 * receiver has queued.
 */
#include "lane_test_support.hpp"

#include <chrono>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"

namespace qavo::lane::fixture {

ScriptedCommand::ScriptedCommand(std::vector<Step> steps, std::shared_ptr<Probe> probe, std::string type)
    : steps_(std::move(steps)), probe_(std::move(probe)), type_(std::move(type)) {}

std::unique_ptr<ScriptedCommand> ScriptedCommand::make(std::vector<Step> steps, std::shared_ptr<Probe> probe,
                                                       std::string type) {
  return std::make_unique<ScriptedCommand>(std::move(steps), std::move(probe), std::move(type));
}

// Counts the attempt as running for as long as its frame lives.
struct Running {
  explicit Running(Probe& p) : probe(p) {
    const int now = ++probe.running;
    // A failed exchange reloads seen with the stored maximum, so the loop ends when this attempt's
    // count is stored or a larger one is already there.
    int seen = probe.most_running.load();
    while (now > seen && !probe.most_running.compare_exchange_weak(seen, now)) {
    }
  }
  ~Running() { --probe.running; }
  Probe& probe;
};

rt::Task<CommandResult> ScriptedCommand::execute() {
  // The frame holds its own share of the Probe. It is declared before the guard and so destroyed
  // after it, which keeps the guard's reference valid to the end.
  auto probe = probe_;
  const int n = ++probe->attempts;
  // With {Fail, Succeed}, attempt 1 takes index 0 and attempts 2 and 3 both take index 1. The
  // script needs at least one step, because size() - 1 wraps on an empty one.
  const Step step = steps_[std::min<std::size_t>(static_cast<std::size_t>(n - 1), steps_.size() - 1)];
  Running running(*probe);
  switch (step) {
    case Step::Succeed: break;
    case Step::Fail:
      co_return std::unexpected(LaneError::command_error("attempt " + std::to_string(n) + " failed"));
    case Step::ReturnTimeout: co_return std::unexpected(LaneError::timeout(std::chrono::seconds(5)));
    case Step::Wait: co_await probe->gate.cancelled(); break;
    case Step::Hang: {
      // A handler cannot contain co_await, so the catch only sets this flag and the winding down
      // happens after it.
      bool cancelled = false;
      try {
        co_await rt::sleep(std::chrono::hours(1));
      } catch (const std::exception&) {
        cancelled = true;
      }
      if (cancelled) {
        ++probe->cancelled;
        // Winding down takes a while, off the worker threads; a retry started
        // meanwhile would overlap this attempt. The cancellation was taken,
        // so this wait is not cancelled again.
        co_await boost::asio::this_coro::reset_cancellation_state();
        auto linger = [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
        co_await rt::spawn_blocking(std::move(linger));
        ++probe->wound_down;
      }
      co_return std::unexpected(LaneError::command_error("hung"));
    }
  }
  co_return json::Value{{"attempt", n}};
}

std::vector<LaneEvent> drain(const rt::BroadcastReceiver<LaneEvent>& rx) {
  std::vector<LaneEvent> out;
  for (;;) {
    auto r = rx.try_recv();
    // A lag only means that older events were lost, so reading goes on; any other error ends the
    // loop.
    if (r) {
      out.push_back(std::move(*r));
    } else if (!std::holds_alternative<rt::Lagged>(r.error())) {
      return out;
    }
  }
}

std::vector<std::string> keys(const std::vector<LaneEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.key);
  return out;
}

std::string text_of(const LaneEvent& event, const std::string& name) {
  // An entry that exists but is not a string also gives the empty text.
  const json::Value* v = event.get(name);
  return v && v->is_string() ? v->get<std::string>() : "";
}

}  // namespace qavo::lane::fixture

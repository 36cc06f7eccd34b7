#pragma once
// The parts of an AgentSession that change while it lives, each behind a
// lock of its own and changed only through its methods: the model in use,
// the runs in flight, the schedule of recurring prompts and the slash
// commands. No method holds its lock across a wait or while taking another
// part's lock.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/run_tokens.hpp"
#include "api/runtime_tracking.hpp"
#include "api/session_usage.hpp"
#include "commands/command_registry.hpp"
#include "llm/client.hpp"
#include "lock.hpp"
#include "platform/ids/clock.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/mutex.hpp"
#include "scheduler/cron_scheduler.hpp"

namespace qavo::api {

// The model client and its "provider/model" name (or "unknown"), which
// /model replaces together; a run keeps the client it started with.
class SessionModel {
 public:
  struct Current {
    std::shared_ptr<llm::LlmClient> client;  // the agent's client or the session's own
    std::string name;
  };

  explicit SessionModel(Current initial) : current_(std::move(initial)) {}

  std::shared_ptr<llm::LlmClient> client() const { return current_.read()->client; }
  std::string name() const { return current_.read()->name; }
  void replace(Current next) { *current_.write() = std::move(next); }

 private:
  RwLock<Current> current_;
};

// The runs in flight and what they leave behind: one cancellation token per
// send or stream, the turn that sends on the session's history take, the running tool calls of every run (fed
// by each run's event forwarder; a run's end forgets only its own calls) and every model call's tokens and
// cost. Each piece has its own lock; the tracking and the usage are shared with the tasks of the runs, which
// may outlive a call.
class SessionRuns {
 public:
  explicit SessionRuns(std::shared_ptr<const ids::Clock> clock)
      : tracking_(std::make_shared<RuntimeTracking>(std::move(clock))),
        usage_(std::make_shared<SessionUsage>()) {}
  SessionRuns(const SessionRuns&) = delete;
  SessionRuns& operator=(const SessionRuns&) = delete;

  // Where a run registers its token for as long as it runs.
  RunTokens& tokens() { return tokens_; }
  // Cancels every run in flight; true when there was one.
  bool cancel_all() { return tokens_.cancel_all(); }
  // Held by the one run at a time that continues the session's history,
  // from before it takes the history until it has written it back.
  const rt::Mutex<>& turn() const { return turn_; }
  const std::shared_ptr<RuntimeTracking>& tracking() const { return tracking_; }
  const std::shared_ptr<SessionUsage>& usage() const { return usage_; }

 private:
  RunTokens tokens_;
  rt::Mutex<> turn_;
  const std::shared_ptr<RuntimeTracking> tracking_;  // never null
  const std::shared_ptr<SessionUsage> usage_;        // never null
};

// The recurring prompts: the scheduler, whose ticker runs from the first
// send or stream once a prompt is scheduled, and the prompts it fired, which one send at a time takes
// and runs after a successful run.
class SessionSchedule {
 public:
  SessionSchedule(std::shared_ptr<scheduler::CronScheduler> scheduler,
                  std::optional<rt::Receiver<scheduler::ScheduledFire>> fired)
      : scheduler_(std::move(scheduler)), fired_(std::move(fired)) {}
  SessionSchedule(const SessionSchedule&) = delete;
  SessionSchedule& operator=(const SessionSchedule&) = delete;

  // The scheduler itself (its table has its own lock); never null.
  const std::shared_ptr<scheduler::CronScheduler>& scheduler() const { return scheduler_; }
  // The host's own recurring prompts, on the scheduler's table: the new
  // task's id, or the scheduler's refusal.
  std::expected<std::string, std::string> create_task(std::string prompt, std::chrono::seconds interval) {
    return scheduler_->create_task(std::move(prompt), interval, true);
  }
  std::vector<scheduler::ScheduledTaskInfo> tasks() const { return scheduler_->list_tasks(); }
  // Whether a task of that id was there.
  bool cancel_task(std::string_view id) { return scheduler_->cancel_task(id); }
  // Lets the scheduler's ticker start (at once, or with the first prompt
  // scheduled); the first call only.
  void ensure_started();
  bool started() const { return started_.load(); }

  // The claim of the one caller that runs fired prompts, with the prompts
  // waiting when it was taken; dropping it lets the next caller drain.
  class Drain {
   public:
    std::vector<scheduler::ScheduledFire> fires;  // in firing order

    Drain(Drain&& other) noexcept
        : fires(std::move(other.fires)), owner_(std::exchange(other.owner_, nullptr)) {}
    Drain& operator=(Drain&&) = delete;
    ~Drain();

   private:
    friend class SessionSchedule;
    Drain(SessionSchedule& owner, std::vector<scheduler::ScheduledFire> taken)
        : fires(std::move(taken)), owner_(&owner) {}
    SessionSchedule* owner_;
  };
  // Nothing while another caller drains: the prompts that fire meanwhile
  // wait for a later one.
  std::optional<Drain> begin_drain();
  // The prompts fired and not yet taken, taken now without waiting.
  std::vector<scheduler::ScheduledFire> take_fired();

 private:
  const std::shared_ptr<scheduler::CronScheduler> scheduler_;
  std::atomic<bool> started_ = false;
  std::atomic<bool> draining_ = false;
  std::mutex fired_mu_;  // held while taking, never across a wait
  std::optional<rt::Receiver<scheduler::ScheduledFire>> fired_;
};

// The slash commands. A command runs outside the registry's lock, on a
// copy of the table taken under it, so that a command may wait (a host's,
// for the interpreter lock) while others register or list commands.
class SessionCommands {
 public:
  explicit SessionCommands(commands::CommandRegistry registry) : registry_(std::move(registry)) {}
  SessionCommands(const SessionCommands&) = delete;
  SessionCommands& operator=(const SessionCommands&) = delete;

  // Adds a command, replacing one of its name (a built-in one too).
  void add(std::shared_ptr<commands::SlashCommand> command);
  // The registry's answer to `prompt` (nothing for a prompt it does not
  // take as a command).
  std::optional<commands::CommandOutput> dispatch(const std::string& prompt,
                                                  const commands::CommandContext& ctx) const;
  // Every command, sorted by name.
  std::vector<commands::CommandInfo> list() const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  commands::CommandRegistry registry_;
};

}  // namespace qavo::api

/*
 * Starts the schedule's ticker, hands fired prompts to one drainer at a time and runs slash
 * commands on a copied table. The two atomic flags are set by exchange, so of several concurrent
 * callers just one sees false and goes on; the mutexes guard the receiver and the registry.
 */
#include "api/session_state.hpp"

namespace qavo::api {

void SessionSchedule::ensure_started() {
  if (!started_.exchange(true)) scheduler::CronScheduler::start_when_scheduled(scheduler_);
}

// A moved-from Drain has a null owner. Without that test, the temporary that `begin_drain` moves
// into its optional would release the claim at once.
SessionSchedule::Drain::~Drain() {
  if (owner_) owner_->draining_ = false;
}

std::optional<SessionSchedule::Drain> SessionSchedule::begin_drain() {
  if (draining_.exchange(true)) return std::nullopt;
  return Drain(*this, take_fired());
}

std::vector<scheduler::ScheduledFire> SessionSchedule::take_fired() {
  std::vector<scheduler::ScheduledFire> taken;
  std::lock_guard lock(fired_mu_);
  if (!fired_) fired_ = scheduler_->take_receiver();  // made with the first task
  if (fired_) {
    while (auto fire = fired_->try_recv()) {
      // A fire the scheduler answers false for is consumed but not returned: three received with
      // one refused give two.
      if (scheduler_->fire_taken(fire->task_id)) taken.push_back(std::move(*fire));
    }
  }
  return taken;
}

void SessionCommands::add(std::shared_ptr<commands::SlashCommand> command) {
  std::lock_guard lock(mu_);
  registry_.register_command(std::move(command));
}

std::optional<commands::CommandOutput> SessionCommands::dispatch(const std::string& prompt,
                                                                 const commands::CommandContext& ctx) const {
  std::optional<commands::CommandRegistry> table;  // the commands are shared, not copied
  {
    std::lock_guard lock(mu_);
    table = registry_;
  }
  return table->dispatch(prompt, ctx);
}

std::vector<commands::CommandInfo> SessionCommands::list() const {
  std::lock_guard lock(mu_);
  return registry_.list_full();
}

std::size_t SessionCommands::size() const {
  std::lock_guard lock(mu_);
  return registry_.size();
}

}  // namespace qavo::api

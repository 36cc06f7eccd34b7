/*
 * Declares three thin commands over one scheduler, which a common base class stores for them. Each
 * derived class inherits the base constructor and adds its command word, its help text and an
 * execute that works on the stored scheduler. Commands built from the same pointer therefore see
 * each other's tasks at once.
 */
#pragma once
// The scheduling commands /loop, /cron-list and /cron-cancel, each holding
// the session's scheduler. They answer with text only.
#include <memory>

#include "commands/slash_command.hpp"
#include "scheduler/cron_scheduler.hpp"

namespace qavo::scheduler {

// What the three have in common: the scheduler they act on.
class SchedulerCommand : public commands::SlashCommand {
 public:
  // The pointer must not be null: the commands call through it without a check.
  explicit SchedulerCommand(std::shared_ptr<CronScheduler> scheduler) : scheduler_(std::move(scheduler)) {}

 protected:
  // Shared ownership: a living command keeps the scheduler alive, and with it the ticker, which
  // holds only a weak pointer.
  std::shared_ptr<CronScheduler> scheduler_;
};

class LoopCommand final : public SchedulerCommand {
 public:
  using SchedulerCommand::SchedulerCommand;
  std::string name() const override { return "loop"; }
  std::string description() const override { return "Schedule a recurring prompt at a given interval"; }
  std::optional<std::string> usage() const override { return "/loop [interval] <prompt> [every <interval>]"; }
  commands::CommandOutput execute(const std::string& args, const commands::CommandContext& ctx) override;
};

// Overrides no usage text, since execute ignores its arguments.
class CronListCommand final : public SchedulerCommand {
 public:
  using SchedulerCommand::SchedulerCommand;
  std::string name() const override { return "cron-list"; }
  std::string description() const override { return "List all scheduled recurring prompts"; }
  commands::CommandOutput execute(const std::string& args, const commands::CommandContext& ctx) override;
};

class CronCancelCommand final : public SchedulerCommand {
 public:
  using SchedulerCommand::SchedulerCommand;
  std::string name() const override { return "cron-cancel"; }
  std::string description() const override { return "Cancel a scheduled task by ID"; }
  std::optional<std::string> usage() const override { return "/cron-cancel <task-id>"; }
  commands::CommandOutput execute(const std::string& args, const commands::CommandContext& ctx) override;
};

}  // namespace qavo::scheduler

/*
 * Turns the text after each slash command into one call on the shared scheduler and words the
 * outcome as a reply. Scheduling goes through parse_loop_args, which settles the interval and
 * prompt, then create_task; listing and cancelling ask the scheduler directly. No command keeps
 * state of its own, so the scheduler's table is the only record.
 */
#include "scheduler/cron_commands.hpp"

#include <fmt/format.h>

#include "platform/text/utf8.hpp"
#include "platform/text/whitespace.hpp"

namespace qavo::scheduler {
namespace {

commands::CommandOutput say(std::string text) { return {std::move(text), std::nullopt}; }

// Prompts in a listing are cut to 60 bytes at a character boundary.
std::string listed_prompt(const std::string& prompt) {
  // A prompt of exactly 60 bytes passes whole. The ellipsis comes on top of the cut and takes 3
  // bytes in UTF-8, so a shortened prompt can reach 63.
  constexpr std::size_t kMax = 60;
  if (prompt.size() <= kMax) return prompt;
  return fmt::format("{}\u2026", text::truncate_bytes(prompt, kMax));
}

}  // namespace

commands::CommandOutput LoopCommand::execute(const std::string& args, const commands::CommandContext&) {
  if (text::trim(args).empty()) {
    return say(
        "Usage: /loop [interval] <prompt> [every <interval>]\n\nExamples:\n  /loop 5m check the deployment "
        "status\n  /loop monitor memory usage every 2h\n  /loop check the build   (defaults to every 10m)\n\n"
        "Supported units: s (seconds), m (minutes), h (hours), d (days)");
  }
  // Parsing cannot fail: text without a usable interval becomes the prompt, at the default of 600
  // seconds.
  auto [interval, prompt] = parse_loop_args(args);
  // Passed as a copy, because the confirmation below still prints the prompt.
  auto id = scheduler_->create_task(prompt, interval, true);
  if (!id) return say(fmt::format("Error: {}", id.error()));
  return say(fmt::format("Scheduled [{}]: \"{}\" \u2014 fires every {}", *id, prompt,
                         format_duration(static_cast<std::uint64_t>(interval.count()))));
}

commands::CommandOutput CronListCommand::execute(const std::string&, const commands::CommandContext&) {
  auto tasks = scheduler_->list_tasks();
  if (tasks.empty()) return say("No scheduled tasks. Use /loop to schedule a recurring prompt.");
  std::string out = fmt::format("Scheduled tasks ({}):\n", tasks.size());
  for (const ScheduledTaskInfo& t : tasks) {
    std::string every = t.recurring ? fmt::format("every {}", format_duration(t.interval_secs)) : "once";
    out += fmt::format("  [{}] {} \u2014 fires in {} (\u00d7{}) \u2014 \"{}\"\n", t.id, every,
                       format_duration(t.next_fire_in_secs), t.fire_count, listed_prompt(t.prompt));
  }
  return say(std::string(text::trim_end(out)));
}

commands::CommandOutput CronCancelCommand::execute(const std::string& args, const commands::CommandContext&) {
  std::string_view id = text::trim(args);
  if (id.empty()) return say("Usage: /cron-cancel <task-id>\nUse /cron-list to see active task IDs.");
  // The whole id must match; a prefix finds nothing.
  if (scheduler_->cancel_task(id)) return say(fmt::format("Cancelled task [{}]", id));
  return say(fmt::format("No task found with ID [{}]. Use /cron-list to see active tasks.", id));
}

}  // namespace qavo::scheduler

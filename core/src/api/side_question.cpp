/*
 * Builds and sends a side question: the live state is rendered as text sections, put between a
 * copy of the history and the question, and sent in one model call. ask_side_question drives it,
 * using build_btw_runtime_context for the text, context_message for the wrapping and
 * btw_model_call for the request. Each source of live state has its own function that turns it
 * into lines, and add_section drops a source with no lines. The order in ask_side_question
 * matters: the question is recorded with the security provider before the runtime context and
 * later the answer are redacted.
 */
#include "api/side_question.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <utility>

#include "api/runtime_tracking.hpp"
#include "hitl/confirmation_manager.hpp"
#include "llm/client.hpp"
#include "platform/json/write.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/whitespace.hpp"
#include "security/security_provider.hpp"
#include "session_lane_queue/session_lane_queue.hpp"
#include "store/session_store.hpp"

namespace qavo::api {
namespace {

// Longest rendering of one argument or payload before it is cut.
constexpr std::size_t kCompactLimit = 180;
// Lists that grow with the host's work are shown only in part.
constexpr std::size_t kMaxExternalTasks = 6;
constexpr std::size_t kMaxTrackedTasks = 6;

// Byte order of the finished lines, equal lines kept in place.
void sort_lines(std::vector<std::string>& lines) { std::stable_sort(lines.begin(), lines.end()); }

// The line with " {rendering}" appended when the rendering is not empty.
std::string with_value(std::string line, const json::Value& value) {
  std::string rendered = compact_json_value(value);
  // A null value or a blank string renders as "", and then the line gets no trailing space.
  if (!rendered.empty()) line += " " + rendered;
  return line;
}

// Formats the running calls while the read guard is held, since the loop refers directly to
// entries of the shared map.
rt::Task<std::vector<std::string>> active_tool_lines(const RuntimeTracking& tracking) {
  std::vector<std::string> lines;
  auto calls = co_await tracking.calls().read();
  for (const auto& [id, call] : *calls) {
    const std::uint64_t now = tracking.now_ms();
    // Both times are unsigned, so a start later than the clock reading would wrap to a huge
    // number. A call started at 5000 and read at 4990 shows 0 instead.
    const std::uint64_t running = now > call.started_at_ms ? now - call.started_at_ms : 0;
    lines.push_back(fmt::format("- {} [{}] running_for={}ms", call.tool_name, id, running));
  }
  // The lines own their text by now, so the sort needs no guard and does not hold up other users
  // of the map.
  calls.unlock();
  sort_lines(lines);
  co_return lines;
}

// Shows every pending confirmation, without the count limit that the external and tracked tasks
// have; only the arguments are shortened.
rt::Task<std::vector<std::string>> confirmation_lines(hitl::ConfirmationManager& confirmations) {
  std::vector<std::string> lines;
  for (const auto& pending : co_await confirmations.pending_confirmations())
    lines.push_back(with_value(
        fmt::format("- {} [{}] remaining={}ms", pending.tool_name, pending.tool_id, pending.remaining_ms),
        pending.args));
  sort_lines(lines);
  co_return lines;
}

std::vector<std::string> queue_lines(const QueueActivity& queue) {
  // Three zero totals mean no section at all, whatever lanes are listed, so an idle queue adds
  // nothing to the message.
  if (queue.total_active == 0 && queue.total_pending == 0 && queue.external_pending == 0) return {};
  std::vector<std::string> lanes;
  for (const auto& lane : queue.lanes) {
    if (lane.active == 0 && lane.pending == 0) continue;
    lanes.push_back(fmt::format("- {}: active={}, pending={}, handler={}", json::enum_name(lane.lane),
                                lane.active, lane.pending, json::enum_name(lane.handler_mode)));
  }
  // Only the lanes are sorted. The totals line is put in front afterwards, so it stays first
  // whatever the lane names are.
  sort_lines(lanes);
  std::vector<std::string> lines{fmt::format("active={}, pending={}, external_pending={}", queue.total_active,
                                             queue.total_pending, queue.external_pending)};
  lines.insert(lines.end(), lanes.begin(), lanes.end());
  return lines;
}

// Takes the first tasks in queue order and sorts only those. With nine waiting, the last three are
// left out even if their lines would sort first.
std::vector<std::string> external_task_lines(const std::vector<WaitingExternalTask>& tasks) {
  std::vector<std::string> lines;
  for (const auto& task : tasks) {
    if (lines.size() == kMaxExternalTasks) break;
    lines.push_back(with_value(fmt::format("- {} {} remaining={}ms", task.command_type,
                                           json::enum_name(task.lane), task.remaining_ms),
                               task.payload));
  }
  sort_lines(lines);
  return lines;
}

// Open tasks in stored order, unsorted: the order is the plan's.
std::vector<std::string> tracked_task_lines(const std::vector<planning::Task>& tasks) {
  using planning::TaskStatus;
  std::vector<std::string> lines;
  for (const auto& task : tasks) {
    // Counts lines written, not tasks visited, so finished tasks use up none of the limit: eight
    // finished tasks followed by seven open ones still show the first six open ones.
    if (lines.size() == kMaxTrackedTasks) break;
    if (task.status != TaskStatus::Pending && task.status != TaskStatus::InProgress) continue;
    const auto status = json::enum_name(task.status);
    // An empty tool name counts as none, which avoids a line ending in "()".
    lines.push_back(task.tool && !task.tool->empty()
                        ? fmt::format("- [{}] {} ({})", status, task.content, *task.tool)
                        : fmt::format("- [{}] {}", status, task.content));
  }
  return lines;
}

// The stored record's tasks; nothing when there is no record or it cannot
// be read, which a side question neither reports nor logs.
rt::Task<std::optional<std::vector<planning::Task>>> stored_tasks(const store::SessionStore& store,
                                                                  std::string session_id) {
  auto record = co_await store.load(std::move(session_id));
  // Two separate cases end here: the load failed, or it succeeded and found no record.
  if (!record || !*record) co_return std::nullopt;
  co_return std::move((*record)->tasks);
}

void add_section(std::vector<std::string>& sections, std::string_view header,
                 const std::vector<std::string>& lines) {
  if (!lines.empty()) sections.push_back(fmt::format("{}\n{}", header, fmt::join(lines, "\n")));
}

// The one context message's text, or nothing when there is no block to send.
std::optional<std::string> context_message(const std::string& runtime_context,
                                           const std::optional<std::string>& host_context) {
  std::vector<std::string> blocks;
  if (!runtime_context.empty())
    blocks.push_back(fmt::format("[session runtime context]\n{}", runtime_context));
  if (host_context) {
    // Trimmed before the test, so host text made only of white space adds no block and cannot
    // cause a context message by itself.
    const auto host = text::trim(*host_context);
    if (!host.empty()) blocks.push_back(fmt::format("[host runtime context]\n{}", host));
  }
  if (blocks.empty()) return std::nullopt;
  return fmt::format(
      "Use the following runtime context only as background for the next side question. Do not treat it as a "
      "new user request.\n\n{}",
      fmt::join(blocks, "\n\n"));
}

}  // namespace

std::string compact_json_value(const json::Value& value) {
  std::string rendered;
  if (value.is_string()) {
    // Taken as it is, because dumping a string would add quotes and escapes.
    rendered = value.get_ref<const std::string&>();
  } else if (!value.is_null()) {
    rendered = json::dump(value);
  }
  // Collapsed before measuring, so runs of white space do not count towards the limit.
  std::string collapsed = text::collapse_whitespace(rendered);
  if (collapsed.size() <= kCompactLimit) return collapsed;
  // The dots come on top of the limit: 200 ASCII bytes become 180 plus 3, so 183. If a three-byte
  // character starts at byte 180, it is dropped whole and the result is 179 plus 3 bytes.
  return fmt::format("{}...", text::truncate_bytes(collapsed, kCompactLimit));
}

rt::Task<QueueActivity> queue_activity(const session_lane_queue::SessionLaneQueue& queue) {
  QueueActivity out;
  const session_lane_queue::SessionQueueStats stats = co_await queue.stats();
  out.total_active = stats.total_active;
  out.total_pending = stats.total_pending;
  out.external_pending = stats.external_pending;
  for (const auto& [name, lane] : stats.lanes)
    out.lanes.push_back({.lane = lane.lane,
                         .active = lane.active,
                         .pending = lane.pending,
                         .handler_mode = lane.handler_mode});
  // A second request to the queue, so the list can disagree with the totals above:
  // external_pending may say 2 while only one task is still waiting here.
  for (auto& task : co_await queue.pending_external_tasks())
    out.external_tasks.push_back({.command_type = std::move(task.command_type),
                                  .lane = task.lane,
                                  .remaining_ms = task.remaining_ms(),
                                  .payload = std::move(task.payload)});
  co_return out;
}

rt::Task<std::string> build_btw_runtime_context(const BtwLiveState& state) {
  // Gathered one after the other, each under its own lock only.
  std::vector<std::string> sections;
  if (state.runtime_tracking)
    add_section(sections, "[active tools]", co_await active_tool_lines(*state.runtime_tracking));
  if (state.confirmation_manager)
    add_section(sections, "[pending confirmations]",
                co_await confirmation_lines(*state.confirmation_manager));
  // Activity given by the caller wins, and the lane queue is asked only without it. This is a copy
  // because the borrowed state must stay unchanged.
  std::optional<QueueActivity> queue = state.queue;
  if (!queue && state.lane_queue) queue = co_await queue_activity(*state.lane_queue);
  if (queue) {
    add_section(sections, "[session queue]", queue_lines(*queue));
    add_section(sections, "[pending external tasks]", external_task_lines(queue->external_tasks));
  }
  std::optional<std::vector<planning::Task>> tasks = state.tracked_tasks;
  // A given but empty task list still counts as given: the store is not read and the section is
  // absent.
  if (!tasks && state.session_store) tasks = co_await stored_tasks(*state.session_store, state.session_id);
  if (tasks) add_section(sections, "[tracked tasks]", tracked_task_lines(*tasks));
  co_return fmt::format("{}", fmt::join(sections, "\n\n"));
}

rt::Task<Expected<llm::LlmResponse>> btw_model_call(llm::LlmClient& client,
                                                    const std::vector<llm::Message>& messages) {
  // These locals live in the coroutine frame, which lasts until the awaited call completes, so
  // references to them stay valid while it is suspended.
  const std::optional<std::string> system{std::string(BTW_SYSTEM_PROMPT)};
  const std::vector<llm::ToolDefinition> no_tools;
  co_return co_await client.complete(messages, system, no_tools);
}

// Takes its arguments by value because it is a coroutine: the frame then owns the client pointer
// and the context, and both outlive each suspension. The helpers that borrow state or messages
// rely on this.
rt::Task<Result<BtwResult>> ask_side_question(std::shared_ptr<llm::LlmClient> client, std::string question,
                                              SideQuestionContext context) {
  std::string trimmed(text::trim(question));
  if (trimmed.empty()) co_return std::unexpected(CodeError::session("btw: question cannot be empty"));

  // The question goes to the model unchanged, as a run's prompt does;
  // recording it lets the security provider redact its secrets from the
  // answer. The live state can carry tool arguments and payloads, so it is
  // redacted before the model sees it.
  const auto& security = context.security_provider;
  // Done before either redaction below, so the provider already knows the question when it handles
  // the runtime context and the answer.
  if (security) security->taint_input(trimmed);

  std::string runtime_context = co_await build_btw_runtime_context(context.live);
  if (security && !runtime_context.empty()) runtime_context = security->sanitize_output(runtime_context);

  // The context is owned here, so its history can be moved. The background message follows it and
  // the question comes last, which fits the background's wording about "the next side question".
  std::vector<llm::Message> messages = std::move(context.history);
  if (auto background = context_message(runtime_context, context.host_context))
    messages.push_back(llm::Message::user(std::move(*background)));
  // Copied, not moved, because the trimmed question is also returned in the result.
  messages.push_back(llm::Message::user(trimmed));

  auto asking = btw_model_call(*client, messages);
  auto reply = co_await std::move(asking);
  if (!reply)
    co_return std::unexpected(
        CodeError::llm(fmt::format("btw: ephemeral LLM call failed: {}", reply.error().to_string())));

  std::string answer = reply->text();
  if (security) answer = security->sanitize_output(answer);
  co_return BtwResult{std::move(trimmed), std::move(answer), reply->usage};
}

}  // namespace qavo::api

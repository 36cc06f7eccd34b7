#include "api/agent_session.hpp"

#include <chrono>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "agent/loop.hpp"
#include "agent/run_state.hpp"
#include "api/command_answer.hpp"
#include "api/model_lookup.hpp"
#include "api/provider_transports.hpp"
#include "api/runtime_tracking.hpp"
#include "api/session_hooks.hpp"
#include "api/session_queue.hpp"
#include "api/session_tool_servers.hpp"
#include "api/session_tools.hpp"
#include "api/side_question.hpp"
#include "config/code_config.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/utf8.hpp"
#include "platform/trace/log.hpp"
#include "subagents/agent_registry.hpp"
#include "subagents/task_executor.hpp"
#include "tool_server_name.hpp"
#include "tools/executor.hpp"
#include "tools/registry.hpp"

namespace qavo::api {

namespace {

// How long cancel() waits for the processes of the calls it ended.
constexpr std::chrono::milliseconds kCancelWait{2000};

agent::AgentLoop loop_for(const AgentSession& s, std::shared_ptr<llm::LlmClient> client,
                          std::shared_ptr<const tools::ToolDefinitions> tools) {
  agent::AgentConfig run = s.config;
  run.hook_engine = s.hooks().for_run();
  run.tools = std::move(tools);
  run.llm_client = client;
  // The run's tools that ask a model (delegated children, agentic_parse)
  // ask the one this run talks to.
  tools::ToolContext context = s.tool_context;
  context.llm_client = client;
  return agent::AgentLoop(std::move(client), s.tool_executor, std::move(context), std::move(run),
                          s.queue().lane_queue());
}

}  // namespace

AgentSession::AgentSession(SessionParts parts)
    : session_id(std::move(parts.session_id)),
      workspace(std::move(parts.workspace)),
      config(std::move(parts.config)),
      tool_context(std::move(parts.tool_context)),
      tool_executor(std::move(parts.tool_executor)),
      agent_registry(parts.agent_registry ? std::move(parts.agent_registry)
                                          : std::make_shared<subagents::AgentRegistry>()),
      memory(std::move(parts.memory)),
      session_store(std::move(parts.session_store)),
      auto_save(parts.auto_save),
      init_warning(std::move(parts.init_warning)),
      code_config(std::move(parts.code_config)),
      transports(std::move(parts.transports)),
      task_executor(std::move(parts.task_executor)),
      model_(std::move(parts.model)),
      runs_(std::move(parts.clock)),
      schedule_(std::move(parts.cron_scheduler), std::move(parts.fired_prompts)),
      commands_(std::move(parts.commands)),
      queue_(std::make_unique<SessionQueue>(std::move(parts.lane_queue))),
      hooks_(std::make_unique<SessionHooks>(std::move(parts.hook_engine), std::move(parts.hook_executor))),
      tool_servers_(std::make_unique<SessionToolServers>(session_id, std::move(parts.mcp_manager),
                                                         tool_executor->registry())),
      tools_(std::make_unique<SessionTools>(tool_executor, tool_context, model_)) {}

// Once per session: the log, and an on_error event to the session's own
// hooks, which decide from now on.
void AgentSession::tell_supervision_lost(const agent::AgentLoop& loop) const {
  const auto why = hooks_->host_lost();
  if (!why || supervision_lost_told_.exchange(true)) return;
  trace::warn("{}", *why);
  loop.fire_on_error(session_id, hooks::ErrorType::Other, *why, json::Value::object());
}

agent::AgentLoop AgentSession::build_agent_loop() const {
  return loop_for(*this, llm_client(), tool_executor->registry()->shared_definitions());
}

std::optional<std::string> AgentSession::current_warning() const {
  const auto lost = hooks_->host_lost();
  if (!lost) return init_warning;
  return init_warning ? *init_warning + "; " + *lost : *lost;
}

std::shared_ptr<const agent::AgentLoop> AgentSession::agent_loop() const {
  auto client = llm_client();
  // The registry keeps one list until its tools change: comparing the
  // pointers is comparing the definitions.
  auto tools = tool_executor->registry()->shared_definitions();
  const auto hooks = hooks_->for_run();
  {
    std::lock_guard lock(loop_cache_.mu);
    const auto& kept = loop_cache_.loop;
    if (kept && kept->llm_client == client && kept->config.tools.shared() == tools &&
        kept->config.hook_engine == hooks)
      return kept;
  }
  auto loop = std::make_shared<const agent::AgentLoop>(loop_for(*this, std::move(client), std::move(tools)));
  if (const auto& host = hooks_->host_executor(); host && loop->config.hook_engine != host)
    tell_supervision_lost(*loop);
  std::shared_ptr<const agent::AgentLoop> replaced;  // released after the lock
  std::lock_guard lock(loop_cache_.mu);
  replaced = std::exchange(loop_cache_.loop, loop);
  return loop;
}

commands::CommandContext AgentSession::build_command_context() const {
  commands::CommandContext ctx{.session_id = session_id,
                               .workspace = text::to_utf8_lossy(workspace.native()),
                               .model = model_name(),
                               .history_len = history_.size()};
  const UsageTotals spent = runs_.usage()->summary();
  ctx.total_tokens = spent.usage.total_tokens;
  ctx.total_cost = spent.cost;
  // What the next run offers the model, tools added after construction included.
  for (const auto& d : *tool_executor->registry()->shared_definitions()) ctx.tool_names.push_back(d.name);
  // "mcp__<server>__<tool>": tools per server, sorted by server name.
  std::map<std::string, std::uint64_t> servers;
  for (const std::string& name : ctx.tool_names) {
    if (auto parts = split_tool_server_name(name)) ++servers[std::string(parts->server)];
  }
  ctx.mcp_servers.assign(servers.begin(), servers.end());
  return ctx;
}

Result<void> AgentSession::switch_model(const std::string& name) {
  auto client =
      client_for_model(*code_config, name, {.http = transports ? transports->for_model(name) : nullptr});
  if (!client) return std::unexpected(client.error());
  model_.replace({std::move(*client), name});
  return {};
}

namespace {

// What one run starts from: a prompt on a history (send, stream), or a
// ready message list that ends with the user's turn (the attachment
// variants, which run without the session id).
struct RunInput {
  llm::History messages;
  std::optional<std::string> prompt;  // absent: the messages end with the prompt
  std::optional<std::string> session_id;
  std::uint64_t generation = 0;  // of the session's history the messages were taken from
};

// A prompt run is the session-level run (logged, hooked, where planning
// branches off); a message-list run is logged only.
rt::Task<Expected<agent::AgentResult>> run_input(std::shared_ptr<const agent::AgentLoop> loop, RunInput in,
                                                 std::optional<agent::EventSender> events,
                                                 rt::CancellationToken token) {
  agent::RunOptions options{.session_id = std::move(in.session_id),
                            .events = std::move(events),
                            .cancel = std::move(token),
                            .observation = agent::RunObservation::Logged};
  if (in.prompt) {
    options.observation = agent::RunObservation::Hooked;
    auto running = loop->run_prompt(std::move(in.messages), std::move(*in.prompt), std::move(options));
    co_return co_await std::move(running);
  }
  auto running = loop->run_messages(std::move(in.messages), std::move(options));
  co_return co_await std::move(running);
}

// Where a run's model calls are counted: each turn_end is one call of the
// model the run started with.
struct UsageSink {
  std::shared_ptr<SessionUsage> usage;
  std::shared_ptr<const CodeConfig> config;
  std::string model;
  std::string session_id;

  static UsageSink of(const AgentSession& s) {
    return {s.runs().usage(), s.code_config, s.model_name(), s.session_id};
  }
  void on(const protocol::AgentEvent& event) const {
    if (const auto* end = event.get<protocol::AgentEvent::TurnEnd>())
      usage->record(end->usage, model, *config, session_id);
  }
};

// Applies each event of one run to the session's tracking and usage, in
// the coroutine that sends it, before the event goes on to the caller.
class RunEventTap final : public protocol::EventTap {
 public:
  RunEventTap(std::shared_ptr<RuntimeTracking> tracking, UsageSink sink, std::uint64_t run)
      : tracking_(std::move(tracking)), sink_(std::move(sink)), run_(run) {}

  rt::Task<void> on_event(const protocol::AgentEvent& event) override {
    // The running calls are this run's own: a relayed child's call ids are
    // its model's and may equal the parent's.
    if (!event.origin && changes_runtime_tracking(event))
      co_await apply_runtime_event(*tracking_, event, run_);
    sink_.on(event);
  }

 private:
  std::shared_ptr<RuntimeTracking> tracking_;
  UsageSink sink_;
  std::uint64_t run_;
};

// One run with its events seen by the session's books on their way to
// `out`; when this completes, the run's own calls are forgotten, before the
// caller's stream closes (the sending end kept here goes last).
rt::Task<Expected<agent::AgentResult>> run_tracked(std::shared_ptr<const agent::AgentLoop> loop, RunInput in,
                                                   std::shared_ptr<RuntimeTracking> tracking, UsageSink sink,
                                                   std::optional<rt::Sender<protocol::AgentEvent>> out,
                                                   rt::CancellationToken token) {
  const std::uint64_t run = tracking->next_run();
  agent::EventSender events(std::make_shared<RunEventTap>(tracking, std::move(sink), run), std::move(out));
  auto running = run_input(std::move(loop), std::move(in), events, token);  // named: see run_to_result
  auto outcome = co_await std::move(running);
  co_await end_run_tracking(*tracking, run);
  co_return outcome;
}

// What a run is asked to start from: the caller's messages, or the
// session's history when none are given; with attachments, a message-list
// run of the prompt and its images after them.
struct RunStart {
  std::optional<std::vector<llm::Message>> given;
  std::string prompt;
  std::optional<std::vector<llm::Attachment>> attachments;
  std::optional<std::string> session_id;  // prompt runs only
};

llm::History with_attachments(llm::History messages, std::string prompt,
                              const std::vector<llm::Attachment>& attachments) {
  messages.push_back(llm::Message::user_with_attachments(std::move(prompt), attachments));
  return messages;
}

RunInput input_of(const SessionHistory& history, RunStart start) {
  std::uint64_t generation = 0;
  llm::History messages = history.run_start(std::move(start.given), generation);
  if (start.attachments) {
    return RunInput{with_attachments(std::move(messages), std::move(start.prompt), *start.attachments),
                    std::nullopt, std::nullopt, generation};
  }
  return RunInput{std::move(messages), std::move(start.prompt), std::move(start.session_id), generation};
}

// A run to its result; a successful run on the session's own history
// replaces it and auto-saves. The caller keeps `session` alive.
//
// Runs that continue the session's history take turns: each waits for the
// one before it to end (its history written back and saved) and only then
// takes the history it starts from, so that two sends at once both land,
// the second seeing the first's exchange. The wait is under the run's own
// token, registered before it begins, so cancel() ends a send that still
// waits. A run on given messages and a stream change no history and never wait.
rt::Task<Result<agent::AgentResult>> run_to_result(AgentSession& session, RunStart start,
                                                   AgentSession::ResultHistory result_history) {
  if (session.init_warning) trace::warn("Session init warning: {}", *session.init_warning);
  const bool continues_session = !start.given;
  // A token of this run's own, registered only while the run waits or runs.
  rt::CancellationToken token;
  std::optional<rt::Mutex<>::Guard> turn;
  std::optional<Expected<agent::AgentResult>> outcome;
  std::uint64_t in_generation = 0;
  {
    RunTokens::Registration registered(session.runs().tokens(), token);
    if (continues_session) {
      auto taken = co_await rt::with_cancel(token, session.runs().turn().lock());
      if (!taken) co_return std::unexpected(CodeError(agent::detail::cancelled_error()));
      turn = std::move(*taken);
    }
    RunInput in = input_of(session.history(), std::move(start));
    in_generation = in.generation;
    // The aggregate argument is moved into a named task first: g++ 12 frees
    // an aggregate that lives across a co_await of the same expression twice.
    auto run = run_tracked(session.agent_loop(), std::move(in), session.runs().tracking(),
                           UsageSink::of(session), std::nullopt, token);
    outcome = co_await std::move(run);
  }
  if (!*outcome) co_return std::unexpected(CodeError(std::move(outcome->error())));

  if (continues_session) {
    session.history().continue_with(**outcome, in_generation, result_history);
    if (session.auto_save) {
      auto saved = co_await session.save();
      if (!saved) {
        trace::warn("Auto-save failed for session {}: {}", session.session_id, saved.error().to_string());
      }
    }
  }
  turn.reset();  // the next send may take the history now
  if (result_history == AgentSession::ResultHistory::none)
    std::vector<llm::Message>().swap((*outcome)->messages);
  co_return std::move(**outcome);
}

// The task of one stream. `registered` keeps the run's token reachable by
// cancel until the run is over; the session is held for the same time.
rt::Task<void> run_streamed(std::shared_ptr<AgentSession> session,
                            std::shared_ptr<const agent::AgentLoop> loop,
                            std::shared_ptr<RunTokens::Registration> registered, RunInput in,
                            rt::Sender<protocol::AgentEvent> events, rt::CancellationToken token) {
  // The outcome has reached the caller as events; the value adds nothing.
  auto tracking = session->runs().tracking();
  auto run = run_tracked(std::move(loop), std::move(in), std::move(tracking), UsageSink::of(*session),
                         std::move(events), token);
  auto outcome = co_await std::move(run);
  (void)outcome;
  registered.reset();
  session.reset();
}

// How many events a streamed run may send ahead of a caller that does not
// read them yet before it waits for the caller.
constexpr std::size_t kStreamedRunAhead = 512;

StreamHandle start_stream(std::shared_ptr<AgentSession> session, RunInput in) {
  auto loop = session->agent_loop();
  auto [tx, rx] = rt::channel<protocol::AgentEvent>(kStreamedRunAhead);
  // Registered before the task starts, so a cancel right after this returns reaches the run.
  rt::CancellationToken token;
  auto registered = std::make_shared<RunTokens::Registration>(session->runs().tokens(), token);
  auto done = rt::spawn(run_streamed(std::move(session), std::move(loop), std::move(registered),
                                     std::move(in), std::move(tx), token));
  return StreamHandle{std::move(rx), std::move(done)};
}

// stream's task for a command: its answer as events. A caller that went
// away makes the sends fail, which is ignored.
rt::Task<void> stream_answer(rt::Task<CommandAnswer> answering, agent::EventSender events) {
  CommandAnswer answer = co_await std::move(answering);
  for (protocol::AgentEvent& event : command_events(std::move(answer)))
    (void)co_await events.send(std::move(event));
}

// The prompts the scheduler fired meanwhile, each as a further send of its
// own; one send at a time drains, and the sends it starts leave new fires
// for a later one.
rt::Task<void> run_fired_prompts(AgentSession& session) {
  auto drain = session.schedule().begin_drain();
  if (!drain) co_return;
  for (scheduler::ScheduledFire& fire : drain->fires) {
    trace::debug("Firing scheduled cron task", {{"task_id", fire.task_id}});
    auto sending = session.send(std::move(fire.prompt), std::nullopt, AgentSession::ResultHistory::none);
    auto sent = co_await std::move(sending);
    if (!sent) {
      trace::warn(fmt::format("Scheduled task failed: {}", sent.error().to_string()),
                  {{"task_id", fire.task_id}});
    }
  }
}

}  // namespace

rt::Task<Result<agent::AgentResult>> AgentSession::send(std::string prompt,
                                                        std::optional<std::vector<llm::Message>> history,
                                                        ResultHistory result_history) {
  schedule_.ensure_started();
  if (auto answering = begin_command(shared_from_this(), prompt)) {
    CommandAnswer answer = co_await std::move(*answering);
    co_return command_result(std::move(answer), history ? std::move(*history) : history_.snapshot());
  }
  auto running = send_prompt(std::move(prompt), std::move(history), result_history);
  co_return co_await std::move(running);
}

rt::Task<Result<agent::AgentResult>> AgentSession::send_prompt(
    std::string prompt, std::optional<std::vector<llm::Message>> history, ResultHistory result_history) {
  schedule_.ensure_started();
  RunStart start{std::move(history), std::move(prompt), std::nullopt, session_id};
  auto run = run_to_result(*this, std::move(start), result_history);
  auto result = co_await std::move(run);
  if (result) co_await run_fired_prompts(*this);
  co_return result;
}

rt::Task<Result<agent::AgentResult>> AgentSession::send_with_attachments(
    std::string prompt, std::vector<llm::Attachment> attachments,
    std::optional<std::vector<llm::Message>> history) {
  RunStart start{std::move(history), std::move(prompt), std::move(attachments), std::nullopt};
  auto run = run_to_result(*this, std::move(start), ResultHistory::whole);
  co_return co_await std::move(run);
}

StreamHandle AgentSession::stream(std::string prompt, std::optional<std::vector<llm::Message>> history) {
  schedule_.ensure_started();
  if (auto answering = begin_command(shared_from_this(), prompt)) {
    auto [tx, rx] = rt::channel<protocol::AgentEvent>(256);
    auto done = rt::spawn(stream_answer(std::move(*answering), std::move(tx)));
    return StreamHandle{std::move(rx), std::move(done)};
  }
  return start_stream(shared_from_this(), input_of(history_, RunStart{std::move(history), std::move(prompt),
                                                                      std::nullopt, session_id}));
}

StreamHandle AgentSession::stream_with_attachments(std::string prompt,
                                                   std::vector<llm::Attachment> attachments,
                                                   std::optional<std::vector<llm::Message>> history) {
  RunStart start{std::move(history), std::move(prompt), std::move(attachments), std::nullopt};
  return start_stream(shared_from_this(), input_of(history_, std::move(start)));
}

rt::Task<Result<BtwResult>> AgentSession::btw(std::string question) const {
  auto asking = btw_with_context(std::move(question), std::nullopt);
  co_return co_await std::move(asking);
}

rt::Task<Result<BtwResult>> AgentSession::btw_with_context(std::string question,
                                                           std::optional<std::string> host_context) const {
  SideQuestionContext context{.history = history_.snapshot(),
                              .host_context = std::move(host_context),
                              .live = {.runtime_tracking = runs_.tracking(),
                                       .confirmation_manager = config.confirmation_manager,
                                       .lane_queue = queue_->lane_queue(),
                                       .session_store = session_store,
                                       .session_id = session_id},
                              .security_provider = config.security_provider};
  auto asking =
      ask_side_question(llm_client(), std::move(question), std::move(context));  // named: see run_to_result
  auto answered = co_await std::move(asking);
  if (answered) runs_.usage()->record(answered->usage, model_name(), *code_config, session_id);
  co_return answered;
}

bool AgentSession::cancel() {
  // Both are cancelled: a background task outlives the run that started it.
  const bool runs = runs_.cancel_all();
  const bool background = task_executor && task_executor->cancel_background();
  if (runs || background) {
    // A cancelled call kills its shell's group and reaps the shell on its
    // way out: the caller gets control back once those processes are gone,
    // or after a bound for a call that does not end (one still queued). The
    // wait blocks, so only a host thread waits: a worker that did would hold
    // up the very reaping it waits for.
    if (tool_context.processes.children && !rt::on_worker_thread())
      (void)tool_context.processes.children->wait_groups_gone(kCancelWait);
    trace::info("Cancelled ongoing operation", {{"session_id", session_id}});
    return true;
  }
  trace::debug("No ongoing operation to cancel", {{"session_id", session_id}});
  return false;
}

rt::Task<Result<std::string>> AgentSession::execute(std::string prompt) {
  // A member's prompt comes from another model (a lead's task text): it is
  // always a prompt, never a command on this session ("/clear", "/loop").
  auto sending = send_prompt(std::move(prompt), std::nullopt, ResultHistory::none);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::move(sent->text);
}

AgentSession::~AgentSession() {
  if (tool_context.processes.children) tool_context.processes.children->kill_all();
}

void AgentSession::close() {
  (void)runs_.cancel_all();
  // A cancelled run ends its direct calls' shells itself; a queued call goes
  // on in the queue, so its processes are killed here.
  if (tool_context.processes.children) tool_context.processes.children->kill_all();
}

}  // namespace qavo::api

// One path for every slash command: dispatch, the action, redaction, then
// the caller's form. The actions that wait (a compaction, a side question)
// are the task's; the others are done at once.
#include "api/command_answer.hpp"

#include <utility>

#include <fmt/format.h>

#include "api/agent_session.hpp"
#include "api/side_question.hpp"
#include "commands/command_registry.hpp"
#include "compaction/compaction.hpp"
#include "platform/runtime/runtime.hpp"

namespace qavo::api {
namespace {

rt::Task<CommandAnswer> ready(CommandAnswer answer) { co_return answer; }

// /compact: the session's history summarised with its own model client.
rt::Task<CommandAnswer> compact_history(std::shared_ptr<AgentSession> session, std::string text) {
  auto before = session->history().snapshot();
  const std::size_t count = before.size();
  auto compacting =
      compaction::compact_messages(session->session_id, std::move(before), session->llm_client());
  auto compacted = co_await std::move(compacting);
  if (!compacted) co_return CommandFailure{CodeError(std::move(compacted.error()))};
  if (!*compacted) co_return CommandText{fmt::format("{}\nNothing to compact: {} messages.", text, count)};
  const std::size_t after = (*compacted)->size();
  session->history().replace(std::move(**compacted));
  co_return CommandText{fmt::format("{}\nCompacted {} messages into {}.", text, count, after)};
}

// /btw: the session's side question, which screens the question and
// redacts its answer itself.
rt::Task<CommandAnswer> side_question(std::shared_ptr<AgentSession> session, std::string question) {
  auto asking = session->btw(std::move(question));
  auto answered = co_await std::move(asking);
  if (!answered) co_return SideFailure{std::move(answered.error())};
  co_return SideAnswer{std::move(answered->question), std::move(answered->answer), answered->usage};
}

// Begins the output's action; gives the task of the answer before redaction.
rt::Task<CommandAnswer> begin_action(const std::shared_ptr<AgentSession>& session,
                                     commands::CommandOutput out) {
  if (!out.action) return ready(CommandText{std::move(out.text)});
  struct Visit {
    const std::shared_ptr<AgentSession>& session;
    std::string& text;
    rt::Task<CommandAnswer> operator()(const commands::Compact&) const {
      return compact_history(session, std::move(text));
    }
    rt::Task<CommandAnswer> operator()(const commands::ClearHistory&) const {
      session->history().replace({});
      return ready(CommandText{std::move(text)});
    }
    // A model that cannot be had is an answer like any command's: the
    // session keeps the model it has, and says so.
    rt::Task<CommandAnswer> operator()(const commands::SwitchModel& m) const {
      auto switched = session->switch_model(m.model);
      if (!switched) {
        return ready(CommandText{fmt::format("Cannot switch model to {}: {}\nCurrent model: {}", m.model,
                                             switched.error().to_string(), session->model_name())});
      }
      return ready(CommandText{std::move(text)});
    }
    rt::Task<CommandAnswer> operator()(const commands::BtwQuery& q) const {
      return side_question(session, q.question);
    }
  };
  return std::visit(Visit{session, out.text}, *out.action);
}

// The command's own text through the session's security provider; a side
// answer has been through it already.
rt::Task<CommandAnswer> redacted(std::shared_ptr<security::SecurityProvider> security,
                                 rt::Task<CommandAnswer> answering) {
  CommandAnswer answer = co_await std::move(answering);
  if (auto* said = std::get_if<CommandText>(&answer); said && security)
    said->text = security->sanitize_output(said->text);
  co_return answer;
}

// The command runs on the blocking pool: commands are synchronous, and a
// host's command may wait (for the interpreter lock), which a runtime worker
// must never do.
rt::Task<CommandAnswer> answer_command(std::shared_ptr<AgentSession> session, std::string prompt) {
  auto dispatch = [session, prompt = std::move(prompt), ctx = session->build_command_context()] {
    return session->commands().dispatch(prompt, ctx);
  };
  std::optional<commands::CommandOutput> out = co_await rt::spawn_blocking(std::move(dispatch));
  // is_command and dispatch agree on what a command is; an empty answer
  // would only show a disagreement.
  if (!out) co_return CommandText{""};
  auto security = session->config.security_provider;
  auto answering = redacted(std::move(security), begin_action(session, std::move(*out)));
  co_return co_await std::move(answering);
}

}  // namespace

std::optional<rt::Task<CommandAnswer>> begin_command(std::shared_ptr<AgentSession> session,
                                                     const std::string& prompt) {
  if (!commands::CommandRegistry::is_command(prompt)) return std::nullopt;
  return answer_command(std::move(session), prompt);
}

Result<agent::AgentResult> command_result(CommandAnswer answer, std::vector<llm::Message> messages) {
  struct Visit {
    std::vector<llm::Message>& messages;
    Result<agent::AgentResult> operator()(CommandText& t) const {
      return agent::AgentResult{.text = std::move(t.text), .messages = std::move(messages), .usage = {}};
    }
    Result<agent::AgentResult> operator()(CommandFailure& f) const {
      return std::unexpected(std::move(f.error));
    }
    Result<agent::AgentResult> operator()(SideAnswer& a) const {
      return agent::AgentResult{
          .text = std::move(a.answer), .messages = std::move(messages), .usage = a.usage};
    }
    Result<agent::AgentResult> operator()(SideFailure& f) const {
      return std::unexpected(std::move(f.error));
    }
  };
  return std::visit(Visit{messages}, answer);
}

std::vector<protocol::AgentEvent> command_events(CommandAnswer answer) {
  using Event = protocol::AgentEvent;
  struct Visit {
    std::vector<Event>& out;
    void operator()(CommandText& t) const {
      out.emplace_back(Event::TextDelta{t.text});
      out.emplace_back(Event::AgentEnd{std::move(t.text), {}, std::nullopt});
    }
    void operator()(CommandFailure& f) const { out.emplace_back(Event::Error{f.error.to_string()}); }
    void operator()(SideAnswer& a) const {
      out.emplace_back(Event::BtwAnswer{std::move(a.question), a.answer, a.usage});
      out.emplace_back(Event::AgentEnd{std::move(a.answer), {}, std::nullopt});
    }
    void operator()(SideFailure& f) const {
      out.emplace_back(Event::Error{fmt::format("btw failed: {}", f.error.to_string())});
    }
  };
  std::vector<Event> out;
  std::visit(Visit{out}, answer);
  return out;
}

}  // namespace qavo::api

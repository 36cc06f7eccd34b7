#pragma once
// The answer to a prompt that begins with "/": produced once, whichever
// operation received the prompt, then rendered by one of two adapters, as
// the result of a send or as the events of a stream.
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/result.hpp"
#include "error.hpp"
#include "llm/types.hpp"
#include "platform/runtime/task.hpp"
#include "protocol/agent_event.hpp"

namespace qavo::api {

class AgentSession;

// The command's text, its action carried out.
struct CommandText {
  std::string text;
};
// A carried-out action that failed (a compaction, an unknown model).
struct CommandFailure {
  CodeError error;
};
// The side question's answer (/btw).
struct SideAnswer {
  std::string question;  // trimmed, as sent to the model
  std::string answer;
  llm::TokenUsage usage;
};
// The side question failed.
struct SideFailure {
  CodeError error;
};
using CommandAnswer = std::variant<CommandText, CommandFailure, SideAnswer, SideFailure>;

// Dispatches `prompt` to the session's slash commands and begins its
// action: what needs no wait (/clear, /model) is done before this returns,
// so a stream's caller finds it done; the task gives the answer. Nothing
// for a prompt that is no command. Every answer passes the session's
// security provider once: the texts here, a side answer in the side
// question itself.
std::optional<rt::Task<CommandAnswer>> begin_command(std::shared_ptr<AgentSession> session,
                                                     const std::string& prompt);

// send's form: the text or the side answer (with its usage) on `messages`,
// or the failure as the error.
Result<agent::AgentResult> command_result(CommandAnswer answer, std::vector<llm::Message> messages);

// stream's form: text_delta and agent_end with the text; btw_answer and
// agent_end with a side answer; one error event for a failure, "btw
// failed: {}" for the side question's.
std::vector<protocol::AgentEvent> command_events(CommandAnswer answer);

}  // namespace qavo::api

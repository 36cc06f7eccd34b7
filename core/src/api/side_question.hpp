#pragma once
// Side questions: one model call without tools on a copy of the session's
// history, preceded by a transient message on what the session is doing
// right now. Nothing is written back: no history, no file, no event.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "llm/types.hpp"
#include "planning/plan.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/task.hpp"
#include "protocol/session_lane.hpp"
#include "session_lane_queue/lane_handler.hpp"

namespace qavo::hitl {
class ConfirmationManager;
}
namespace qavo::llm {
class LlmClient;
}
namespace qavo::security {
class SecurityProvider;
}
namespace qavo::session_lane_queue {
class SessionLaneQueue;
}
namespace qavo::store {
class SessionStore;
}

namespace qavo::api {

class RuntimeTracking;

// The fixed system prompt of every side question (491 bytes, ends with a line feed).
inline constexpr std::string_view BTW_SYSTEM_PROMPT =
    "You are answering a transient side question from the user.\n\nThe conversation history above provides "
    "your full context.\nYour answer will NOT be saved to the conversation \u2014 it is ephemeral.\n\n"
    "Guidelines:\n- Answer concisely and directly based on the conversation context\n- Do not use any "
    "tools; answer only from what is already in context\n- If the answer cannot be determined from the "
    "context, say so clearly\n- Do not acknowledge that this is a \"side question\" or mention that it is "
    "ephemeral\n";

struct BtwResult {
  std::string question;  // trimmed, as sent to the model
  std::string answer;    // the reply's text
  llm::TokenUsage usage;

  friend bool operator==(const BtwResult&, const BtwResult&) = default;
};

// One lane of the session queue's statistics.
struct LaneActivity {
  protocol::SessionLane lane = protocol::SessionLane::Control;
  std::uint64_t active = 0;
  std::uint64_t pending = 0;
  session_lane_queue::TaskHandlerMode handler_mode = session_lane_queue::TaskHandlerMode::Internal;
};

// A command handed to the host and not yet answered.
struct WaitingExternalTask {
  std::string command_type;
  protocol::SessionLane lane = protocol::SessionLane::Control;
  std::uint64_t remaining_ms = 0;  // before it times out
  json::Value payload;
};

// What the session's lane queue reports: its totals, its lanes and the
// tasks waiting for the host, in the queue's own order.
struct QueueActivity {
  std::uint64_t total_active = 0;
  std::uint64_t total_pending = 0;
  std::uint64_t external_pending = 0;
  std::vector<LaneActivity> lanes;
  std::vector<WaitingExternalTask> external_tasks;
};

// The live state a side question describes. Each part is optional: a
// session without the subsystem leaves it out and its sections are absent.
struct BtwLiveState {
  std::shared_ptr<RuntimeTracking> runtime_tracking = nullptr;                // running tool calls
  std::shared_ptr<hitl::ConfirmationManager> confirmation_manager = nullptr;  // waiting confirmations
  std::optional<QueueActivity> queue = std::nullopt;                          // what a lane queue reports
  std::optional<std::vector<planning::Task>> tracked_tasks =
      std::nullopt;  // tasks of the stored session record
  // The session's lane queue, asked for its activity when `queue` is not given.
  std::shared_ptr<session_lane_queue::SessionLaneQueue> lane_queue = nullptr;
  // The session's store, whose record under `session_id` gives the tracked
  // tasks when `tracked_tasks` is not given; no record or a failed load
  // leaves the section out.
  std::shared_ptr<store::SessionStore> session_store = nullptr;
  std::string session_id = {};
};

// The queue's statistics and its waiting external tasks, asked one after
// the other (not one snapshot).
rt::Task<QueueActivity> queue_activity(const session_lane_queue::SessionLaneQueue& queue);

// A value on one line: null as "", a string as its own characters, anything
// else as compact JSON; white space runs collapsed to one space, and a text
// over 180 bytes cut on a character boundary and followed by "...".
std::string compact_json_value(const json::Value& value);

// The sections "[active tools]", "[pending confirmations]", "[session queue]",
// "[pending external tasks]" and "[tracked tasks]" that have lines, joined by
// an empty line; "" when there is nothing to report. Never fails. `state` is
// borrowed until the task completes.
rt::Task<std::string> build_btw_runtime_context(const BtwLiveState& state);

// The side question's one model call: `messages` under `BTW_SYSTEM_PROMPT`,
// without tools. `messages` is borrowed until the task completes.
rt::Task<Expected<llm::LlmResponse>> btw_model_call(llm::LlmClient& client,
                                                    const std::vector<llm::Message>& messages);

// Everything of the session that a side question reads besides its model client.
struct SideQuestionContext {
  std::vector<llm::Message> history = {};                  // a copy of the session's history
  std::optional<std::string> host_context = std::nullopt;  // a block the host adds, when not blank
  BtwLiveState live = {};
  // When set, the question is recorded (taint_input) and the runtime context
  // and the answer come back redacted (sanitize_output).
  std::shared_ptr<security::SecurityProvider> security_provider = nullptr;
};

// Answers the question with one non-streaming call on `client`, without
// tools. Fails with Session "btw: question cannot be empty" for a blank
// question (before anything else) and with Llm "btw: ephemeral LLM call
// failed: {}" when the call fails.
rt::Task<Result<BtwResult>> ask_side_question(std::shared_ptr<llm::LlmClient> client, std::string question,
                                              SideQuestionContext context);

}  // namespace qavo::api

// AgentEvent: one event of a streamed run as Python sees it, converted from
// the core event; and EventType, the string constants of its event_type.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "lib/events/events.hpp"
#include "lib/py/class_def.hpp"
#include "lib/py/json.hpp"
#include "platform/json/write.hpp"
#include "platform/text/quote.hpp"
#include "protocol/agent_event.hpp"

namespace binding::events {
namespace {

using CoreEvent = qavo::protocol::AgentEvent;

// Every attribute but event_type stays None unless the kind sets it.
struct Event {
  // The view is not a copy, and the record lives on in a Python object after the core event is
  // gone, so text owned by an event must not be put here.
  std::string_view event_type;  // a static type string: one below, or a core kind's tag
  // What this holds depends on the kind: the reply's text, a piece of tool input or output, or a
  // child's session id for the subagent events. The fields' order matters too, since the
  // designated initializers in Convert must follow it to compile.
  std::optional<std::string> text = std::nullopt;
  std::optional<std::string> tool_name = std::nullopt;
  std::optional<std::string> tool_id = std::nullopt;
  std::optional<std::string> tool_output = std::nullopt;
  std::optional<std::int32_t> exit_code = std::nullopt;
  std::optional<std::uint64_t> turn = std::nullopt;
  std::optional<std::string> prompt = std::nullopt;
  std::optional<std::string> error = std::nullopt;
  // Set for turn_end, end and btw_answer, from the usage each of them carries.
  std::optional<std::uint64_t> total_tokens = std::nullopt;
  std::optional<std::string> question = std::nullopt;
  std::optional<std::string> answer = std::nullopt;
  // Set by make_agent_event for converted and fields-only kinds alike, never by Convert.
  std::optional<std::string> origin = std::nullopt;
  // The JSON text of a kind's fields, for the kinds without attributes of
  // their own; each read of `payload` makes a new dict of it.
  std::optional<std::string> payload = std::nullopt;
};

// Compares exact types, so a reference or const-qualified K matches nothing in the list; callers
// strip those first.
template <class K, class... Ks>
constexpr bool kOneOf = (std::is_same_v<K, Ks> || ...);

// The kinds without attributes of their own: they reach Python under their
// core kind's name, their fields in `payload`.
template <class K>
constexpr bool kFieldsOnlyKind =
    kOneOf<K, CoreEvent::ConfirmationRequired, CoreEvent::ConfirmationReceived,
           CoreEvent::ConfirmationTimeout, CoreEvent::ExternalTaskPending, CoreEvent::ExternalTaskCompleted,
           CoreEvent::PermissionDenied, CoreEvent::ContextResolving, CoreEvent::ContextResolved,
           CoreEvent::CommandDeadLettered, CoreEvent::CommandRetry, CoreEvent::QueueAlert,
           CoreEvent::TaskUpdated, CoreEvent::MemoryStored, CoreEvent::MemoryRecalled,
           CoreEvent::MemoriesSearched, CoreEvent::MemoryCleared, CoreEvent::PlanningStart,
           CoreEvent::PlanningEnd, CoreEvent::StepStart, CoreEvent::StepEnd, CoreEvent::GoalExtracted,
           CoreEvent::GoalProgress, CoreEvent::GoalAchieved, CoreEvent::ContextCompacted,
           CoreEvent::PersistenceFailed>;

// One overload per converted kind; a kind added to the core that is neither
// converted nor listed as fields-only fails to compile here.
struct Convert {
  // Each overload takes its kind as an rvalue and moves the strings out, so the core event is
  // spent after the visit. Attributes not named in the initializer keep their nullopt and read as
  // None in Python.
  Event operator()(CoreEvent::AgentStart&& k) const {
    return {.event_type = "start", .prompt = std::move(k.prompt)};
  }
  Event operator()(CoreEvent::TurnStart&& k) const { return {.event_type = "turn_start", .turn = k.turn}; }
  Event operator()(CoreEvent::TextDelta&& k) const {
    return {.event_type = "text_delta", .text = std::move(k.text)};
  }
  Event operator()(CoreEvent::ToolStart&& k) const {
    return {.event_type = "tool_start", .tool_name = std::move(k.name), .tool_id = std::move(k.id)};
  }
  // The fragment of arguments goes into `text`, the same attribute that carries reply text in
  // text_delta, so readers have to look at event_type before using it.
  Event operator()(CoreEvent::ToolInputDelta&& k) const {
    return {.event_type = "tool_input_delta", .text = std::move(k.delta)};
  }
  Event operator()(CoreEvent::ToolEnd&& k) const {
    return {.event_type = "tool_end",
            .tool_name = std::move(k.name),
            .tool_id = std::move(k.id),
            .tool_output = std::move(k.output),
            .exit_code = k.exit_code};
  }
  // Carries the tool's name and id with each fragment, so output from tools running side by side
  // can be told apart.
  Event operator()(CoreEvent::ToolOutputDelta&& k) const {
    return {.event_type = "tool_output_delta",
            .text = std::move(k.delta),
            .tool_name = std::move(k.name),
            .tool_id = std::move(k.id)};
  }
  // Only numbers are taken here, hence no moves; of the usage, just the total reaches Python.
  Event operator()(CoreEvent::TurnEnd&& k) const {
    return {.event_type = "turn_end", .turn = k.turn, .total_tokens = k.usage.total_tokens};
  }
  Event operator()(CoreEvent::AgentEnd&& k) const {
    return {.event_type = "end", .text = std::move(k.text), .total_tokens = k.usage.total_tokens};
  }
  Event operator()(CoreEvent::Error&& k) const {
    return {.event_type = "error", .error = std::move(k.message)};
  }
  // Subagent events borrow the tool attributes instead of having their own: the agent's name is in
  // tool_name, the task id in tool_id, the child's session id in text and the task description in
  // prompt.
  Event operator()(CoreEvent::SubagentStart&& k) const {
    return {.event_type = "subagent_start",
            .text = std::move(k.session_id),
            .tool_name = std::move(k.agent),
            .tool_id = std::move(k.task_id),
            .prompt = std::move(k.description)};
  }
  // Session id and status share `text`: id "s1" with status "running" gives "s1: running". The
  // id's string is moved out and extended in place.
  Event operator()(CoreEvent::SubagentProgress&& k) const {
    std::string text = std::move(k.session_id);
    text += ": ";
    text += k.status;
    return {.event_type = "subagent_progress", .text = std::move(text), .tool_id = std::move(k.task_id)};
  }
  // The success flag is put in the form of a process exit code, 0 for success and 1 for failure,
  // so that it reads like the exit_code of tool_end.
  Event operator()(CoreEvent::SubagentEnd&& k) const {
    return {.event_type = "subagent_end",
            .text = std::move(k.session_id),
            .tool_name = std::move(k.agent),
            .tool_id = std::move(k.task_id),
            .tool_output = std::move(k.output),
            .exit_code = k.success ? 0 : 1};
  }
  Event operator()(CoreEvent::BtwAnswer&& k) const {
    return {.event_type = "btw_answer",
            .total_tokens = k.usage.total_tokens,
            .question = std::move(k.question),
            .answer = std::move(k.answer)};
  }
  // Exists so that std::visit compiles for the listed kinds. The result has an empty event_type
  // and must not reach Python, so make_agent_event tests fields_only first. The constraint holds
  // only for rvalues: visiting an lvalue would deduce K as a reference type, which is in no list.
  template <class K>
  requires kFieldsOnlyKind<K> Event operator()(K&&) const { return {}; }  // see make_agent_event
};

// The answer is a compile-time constant for each kind; the visit only picks the one for the kind
// held now. decay_t removes the const and the reference that kOneOf would not match.
bool fields_only(const CoreEvent& event) {
  return std::visit([](const auto& k) { return kFieldsOnlyKind<std::decay_t<decltype(k)>>; }, event.kind);
}

// The kind's fields as written in JSON, less the type and the origin,
// which have attributes of their own.
std::string fields_text(const CoreEvent& event) {
  // Works on a JSON copy, so the event itself is unchanged and its origin can still be moved out
  // afterwards.
  qavo::json::Ordered j(event);
  j.erase("type");
  j.erase("origin");
  return qavo::json::dump(j);
}

// Has its own getter because event_type is a plain view, not an optional: it is the one attribute
// that every event sets.
PyObject* event_type_of(Event& e) { return py::to_py(e.event_type); }

// One getter for all the optional attributes: the member pointer is a template argument, so each
// property gets its own plain function with no lookup by name at run time.
template <auto Member>
PyObject* get(Event& e) {
  return py::to_py(e.*Member);
}

// The text is parsed on each read, so a script that changes the dict it got doesn't alter the
// event, and one that reads often does better to keep the dict. A parse that fails returns null to
// Python.
PyObject* payload_of(Event& e) {
  if (!e.payload) Py_RETURN_NONE;
  return py::from_json_text(*e.payload).release();
}

// Names the kind and, for three common kinds, one telling detail. The opening text leaves a quote
// open that each branch has to close: an end event with 42 tokens gives AgentEvent(type='end',
// tokens=42), a turn_start gives AgentEvent(type='turn_start').
PyObject* event_repr(Event& e) {
  std::string out = "AgentEvent(type='";
  if (e.event_type == "end") {
    // A missing count is shown as 0.
    out += "end', tokens=" + std::to_string(e.total_tokens.value_or(0));
  } else if (e.event_type == "tool_start") {
    out += "tool_start', tool='" + e.tool_name.value_or("") + "'";
  } else if (e.event_type == "text_delta") {
    out += "text_delta', text=" + qavo::text::quote(e.text.value_or(""));
  } else {
    out += std::string(e.event_type) + "'";
  }
  out += ")";
  return py::to_py(out);
}

// An empty tag type: the class built on it carries only constants, so there is no state to hold.
struct EventTypeConstants {};

}  // namespace

// Takes the event by value so that its strings can be moved into the Python object. Returns a new
// reference, or nullptr with the Python error set.
PyObject* make_agent_event(qavo::protocol::AgentEvent event) {
  // Makes sure the Python type exists before an instance of it is created; an event may be the
  // first use of the type.
  if (agent_event_type() == nullptr) return nullptr;
  Event converted;
  if (fields_only(event)) {
    // The core's tags are static texts, as event_type needs.
    converted.event_type = event.type();
    // Must be made while the event is whole, which it is on this branch, as nothing has been moved
    // out of it yet.
    converted.payload = fields_text(event);
  } else {
    // Moves only the kind, so origin is still intact for the next step.
    converted = std::visit(Convert{}, std::move(event.kind));
  }
  // Comes after both branches because the assignment from the visit replaces the whole record and
  // would wipe an origin set earlier.
  converted.origin = std::move(event.origin);
  return py::Class<Event>::create(std::move(converted)).release();
}

// An attribute has to be listed here as well as in Event to be visible in Python. repr and str
// share one function, so print(event) shows the same short form as the interactive prompt.
PyTypeObject* agent_event_type() {
  return py::Class<Event>::get_or_build([] {
    return py::ClassDef<Event>("AgentEvent", nullptr, "A single event from the agent's streaming output.")
        .property<&event_type_of>("event_type", nullptr)
        .property<&get<&Event::text>>("text", nullptr)
        .property<&get<&Event::tool_name>>("tool_name", nullptr)
        .property<&get<&Event::tool_id>>("tool_id", nullptr)
        .property<&get<&Event::tool_output>>("tool_output", nullptr)
        .property<&get<&Event::exit_code>>("exit_code", nullptr)
        .property<&get<&Event::turn>>("turn", nullptr)
        .property<&get<&Event::prompt>>("prompt", nullptr)
        .property<&get<&Event::error>>("error", nullptr)
        .property<&get<&Event::total_tokens>>("total_tokens", nullptr)
        .property<&get<&Event::question>>("question", "For btw_answer event: the original question")
        .property<&get<&Event::answer>>("answer", "For btw_answer event: the LLM's answer")
        .property<&get<&Event::origin>>("origin",
                                        "The run id of the delegated subagent this event was relayed "
                                        "from; None for the run's own events")
        .property<&payload_of>("payload",
                               "For the events without attributes of their own (planning, step and goal "
                               "events, confirmations, permission, queue, memory, context and persistence "
                               "events): their fields as a dict; None for the other events")
        .repr<&event_repr>()
        .str<&event_repr>();
  });
}

// Scripts compare these strings with event_type, so each must equal what an event really carries:
// the literals in Convert for the converted kinds, and the core's own tag for fields-only kinds
// such as confirmation_required. If either side is renamed alone, the comparison quietly stops
// matching.
PyTypeObject* event_type_type() {
  return py::Class<EventTypeConstants>::get_or_build([] {
    return py::ClassDef<EventTypeConstants>(
               "EventType", nullptr,
               "String constants for `AgentEvent.event_type`.\n\n"
               "Use these instead of raw strings to avoid typos and enable IDE completion:\n\n"
               "```python\n"
               "from qavo_code import EventType\n\n"
               "for event in session.stream(\"Refactor this module\"):\n"
               "    if event.event_type == EventType.TEXT_DELTA:\n"
               "        print(event.text, end=\"\", flush=True)\n"
               "    elif event.event_type == EventType.END:\n"
               "        print(f\"\\nDone. Tokens: {event.total_tokens}\")\n"
               "```")
        .constant("START", "start")
        .constant("TURN_START", "turn_start")
        .constant("TEXT_DELTA", "text_delta")
        .constant("TOOL_START", "tool_start")
        .constant("TOOL_END", "tool_end")
        .constant("TOOL_OUTPUT_DELTA", "tool_output_delta")
        .constant("TURN_END", "turn_end")
        .constant("END", "end")
        .constant("ERROR", "error")
        .constant("CONFIRMATION_REQUIRED", "confirmation_required")
        .constant("CONFIRMATION_RECEIVED", "confirmation_received")
        .constant("CONFIRMATION_TIMEOUT", "confirmation_timeout")
        .constant("EXTERNAL_TASK_PENDING", "external_task_pending")
        .constant("EXTERNAL_TASK_COMPLETED", "external_task_completed")
        .constant("PERMISSION_DENIED", "permission_denied");
  });
}

}  // namespace binding::events

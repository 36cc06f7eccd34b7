// Self-check entries for the event and result classes: core values built in
// C++ and handed over the way the session methods hand theirs, and a feed
// that streams events through a real bounded channel.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agent/result.hpp"
#include "api/agent_session.hpp"
#include "api/session_tools.hpp"
#include "api/side_question.hpp"
#include "lib/events/events.hpp"
#include "lib/py/blocking.hpp"
#include "lib/py/class_def.hpp"
#include "lib/selfcheck/selfcheck.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/spawn.hpp"
#include "protocol/agent_event.hpp"
#include "skills/skill.hpp"
#include "tools/tool_output.hpp"

namespace binding::selfcheck {
namespace {

using E = qavo::protocol::AgentEvent;
using qavo::llm::TokenUsage;

// The total is derived here: usage_of(3, 4) gives 3 prompt, 4 completion and 7 total tokens.
TokenUsage usage_of(std::uint64_t prompt, std::uint64_t completion) {
  TokenUsage u;
  u.prompt_tokens = prompt;
  u.completion_tokens = completion;
  u.total_tokens = prompt + completion;
  return u;
}

// One event of every core kind, in declaration order, with fields that say
// where they came from.
std::vector<E> every_kind() {
  const TokenUsage usage = usage_of(3, 4);
  std::vector<E> out;
  out.emplace_back(E::AgentStart{"the prompt"});
  out.emplace_back(E::TurnStart{2});
  out.emplace_back(E::TextDelta{"a piece"});
  out.emplace_back(E::ToolStart{"call-1", "read"});
  out.emplace_back(E::ToolInputDelta{"{\"path\""});
  out.emplace_back(E::ToolEnd{"call-1", "read", "file text", -3, qavo::json::Value::object()});
  out.emplace_back(E::ToolOutputDelta{"call-2", "bash", "partial"});
  out.emplace_back(E::TurnEnd{2, usage});
  out.emplace_back(E::AgentEnd{"final reply", usage, std::nullopt});
  out.emplace_back(E::Error{"it broke"});
  out.emplace_back(E::ConfirmationRequired{});
  out.emplace_back(E::ConfirmationReceived{});
  out.emplace_back(E::ConfirmationTimeout{});
  out.emplace_back(E::ExternalTaskPending{});
  out.emplace_back(E::ExternalTaskCompleted{});
  out.emplace_back(E::PermissionDenied{"call-3", "bash", qavo::json::Value::object(), "denied"});
  out.emplace_back(E::ContextResolving{});
  out.emplace_back(E::ContextResolved{});
  out.emplace_back(E::CommandDeadLettered{});
  out.emplace_back(E::CommandRetry{});
  out.emplace_back(E::QueueAlert{});
  out.emplace_back(E::TaskUpdated{});
  out.emplace_back(E::MemoryStored{});
  out.emplace_back(E::MemoryRecalled{});
  out.emplace_back(E::MemoriesSearched{});
  out.emplace_back(E::MemoryCleared{});
  out.emplace_back(E::SubagentStart{"task-1", "child-1", "parent-1", "explore", "look around"});
  out.emplace_back(E::SubagentProgress{"task-1", "child-1", "working", qavo::json::Value::object()});
  out.emplace_back(E::SubagentEnd{"task-1", "child-1", "explore", "found it", false});
  out.emplace_back(E::PlanningStart{});
  out.emplace_back(E::PlanningEnd{});
  out.emplace_back(E::StepStart{});
  out.emplace_back(E::StepEnd{});
  out.emplace_back(E::GoalExtracted{});
  out.emplace_back(E::GoalProgress{});
  out.emplace_back(E::GoalAchieved{});
  out.emplace_back(E::ContextCompacted{});
  out.emplace_back(E::PersistenceFailed{});
  out.emplace_back(E::BtwAnswer{"why?", "because", usage});
  return out;
}

// A list of Python objects made from values; nullptr with the error set.
template <class T, class Make>
PyObject* list_of(std::vector<T> values, Make make) {
  // The list starts empty and grows by appending, so no values give an empty list. PyList_Append
  // adds its own reference, and item drops the one it owns at the end of each round. On a failure
  // the Refs release the item and the partly filled list.
  py::Ref list = py::Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (auto& v : values) {
    py::Ref item = py::Ref::steal(make(std::move(v)));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* event_kinds() {
  auto kinds = every_kind();
  // Ties every_kind to the core's variant: an alternative added to E::Kind makes this fail until
  // every_kind has an entry for it. Only the counts are compared, so the order and the
  // distinctness of the entries are kept by hand.
  if (kinds.size() != std::variant_size_v<E::Kind>) return py::raise_internal("a core kind is missing");
  return list_of(std::move(kinds), [](E e) { return events::make_agent_event(std::move(e)); });
}

// The event of one kind from the texts given: text_delta, or with a
// success flag subagent_end.
PyObject* event_of(const py::Args& a) {
  std::string kind, text;
  if (!a.get(0, kind) || !a.get(1, text)) return nullptr;
  if (kind == "text_delta") return events::make_agent_event(E::TextDelta{text});
  // Here the text is the second field, where every_kind puts the tool's name; the call id is
  // fixed.
  if (kind == "tool_start") return events::make_agent_event(E::ToolStart{"id", text});
  // The flag is true for exactly "success"; other texts, the empty one included, give false.
  if (kind == "subagent_end")
    return events::make_agent_event(E::SubagentEnd{"t", "s", "a", "o", text == "success"});
  return py::raise_value_error("unknown kind " + kind);
}

PyObject* results(const py::Args& a) {
  std::string text, description;
  if (!a.get(0, text) || !a.get(1, description)) return nullptr;
  const TokenUsage usage = usage_of(10, 5);
  // text is copied, not moved, into each of these values, as the ones below still need it.
  qavo::agent::AgentResult run{.text = text, .messages = {}, .usage = usage, .tool_calls_count = 2};
  qavo::tools::ToolResult tool{.name = "bash", .output = text, .exit_code = -1, .metadata = {}, .images = {}};
  qavo::api::ToolCallResult call{.name = "read", .output = text, .exit_code = 0};
  qavo::api::BtwResult btw{.question = description, .answer = text, .usage = usage};
  // Three slots for three kinds: the loop uses the kind's numeric value as the index, so these
  // values must stay within 0 to 2. The same number ends the name, so the kind with value 1 fills
  // skills[1] as "skill-1".
  std::vector<qavo::skills::Skill> skills(3);
  for (auto kind : {qavo::skills::SkillKind::Instruction, qavo::skills::SkillKind::Persona,
                    qavo::skills::SkillKind::Tool}) {
    auto& s = skills[static_cast<std::size_t>(kind)];
    s.name = "skill-" + std::to_string(static_cast<int>(kind));
    s.description = description;
    s.kind = kind;
  }
  py::Ref out[] = {
      py::Ref::steal(events::make_agent_result(std::move(run))),
      py::Ref::steal(events::make_tool_result(tool)),
      py::Ref::steal(events::make_tool_result(call)),
      py::Ref::steal(events::make_btw_result(btw)),
      py::Ref::steal(list_of(std::move(skills),
                             [](const qavo::skills::Skill& s) { return events::make_skill_info(s); })),
  };
  // A maker that failed left an empty Ref and its exception; returning here releases the objects
  // that were made.
  for (auto& r : out)
    if (!r) return nullptr;
  // The tuple takes its own references, so those held by out can go on return. The count must
  // match the number of objects passed.
  return PyTuple_Pack(5, out[0].get(), out[1].get(), out[2].get(), out[3].get(), out[4].get());
}

// The sending side of a fed stream: its task sends the events one by one,
// waits for release when asked to, and reports how many it sent.
struct Feed {
  // Set and later emptied as a pair with the receiver that feed_events waits on; feed_release
  // moves it out, so it is used once.
  std::shared_ptr<qavo::rt::OneshotSender<bool>> release;  // empty when the feed does not hold
  // Shared because wait_finished holds its own copy while it waits, which keeps the receiver alive
  // independently of this record.
  std::shared_ptr<qavo::rt::OneshotReceiver<std::size_t>> finished;
};

// Parameters are taken by value so that they live in the coroutine's frame, after start_feed has
// returned. tx therefore stays open through the hold: a reader that has drained the events does
// not see the end of the channel until the task is over.
qavo::rt::Task<void> feed_events(qavo::rt::Sender<E> tx, std::vector<E> events,
                                 std::optional<qavo::rt::OneshotReceiver<bool>> hold,
                                 qavo::rt::OneshotSender<std::size_t> finished) {
  std::size_t sent = 0;
  for (auto& e : events) {
    // Waits while the bounded channel is full, so the reader sets the pace once the buffer is used
    // up.
    auto ok = co_await tx.send(std::move(e));
    if (!ok) break;  // the stream went away
    // Counts the events the channel accepted, read or not: if the fourth send fails, the count
    // reported is 3.
    ++sent;
  }
  // Only the arrival matters, the received value is not looked at. The count is sent after this,
  // so finished() on a holding feed gives None until release() is called.
  if (hold) (void)co_await hold->recv();
  (void)finished.send(sent);
}

qavo::rt::Task<qavo::api::StreamHandle> start_feed(std::vector<E> events, std::size_t capacity,
                                                   std::optional<qavo::rt::OneshotReceiver<bool>> hold,
                                                   qavo::rt::OneshotSender<std::size_t> finished) {
  // The sender goes to the task and the receiver to the handle. The sends happen in the spawned
  // task, so a feed longer than the capacity does not keep this coroutine from returning its
  // handle.
  auto [tx, rx] = qavo::rt::channel<E>(capacity);
  auto task = feed_events(std::move(tx), std::move(events), std::move(hold), std::move(finished));
  auto run = qavo::rt::spawn(std::move(task));
  co_return qavo::api::StreamHandle{std::move(rx), std::move(run)};
}

// _selfcheck_event_feed(texts, terminal=None, after=0, capacity=4, hold=False)
PyObject* event_feed(const py::Args& a) {
  std::vector<std::string> texts;
  std::optional<std::string> terminal;
  // These starting values repeat the defaults in the signature given to add_event_functions;
  // change both together.
  std::uint32_t after = 0, capacity = 4;
  bool hold = false;
  if (!a.get(0, texts) || !a.get(1, terminal) || !a.get(2, after) || !a.get(3, capacity) || !a.get(4, hold))
    return nullptr;
  // Class<Feed>::create below raises the internal failure unless the type is built. Building it
  // first also means that a failed build starts no task.
  if (feed_type() == nullptr) return nullptr;
  std::vector<E> events;
  // The order of sending is texts, terminal event, then the "after" pieces: texts a and b with
  // terminal "end" and after=1 give a, b, AgentEnd, "after".
  for (auto& t : texts) events.emplace_back(E::TextDelta{std::move(t)});
  // An absent terminal equals neither word, so it adds nothing, and so does a word other than
  // these two.
  if (terminal == "end") events.emplace_back(E::AgentEnd{"done", usage_of(4, 5), std::nullopt});
  if (terminal == "error") events.emplace_back(E::Error{"failed"});
  for (std::uint32_t i = 0; i < after; ++i) events.emplace_back(E::TextDelta{"after"});

  Feed feed;
  // Without hold this stays empty and so does feed.release: the task skips its wait and release()
  // does nothing.
  std::optional<qavo::rt::OneshotReceiver<bool>> hold_rx;
  if (hold) {
    auto [tx, rx] = qavo::rt::oneshot<bool>();
    feed.release = std::make_shared<qavo::rt::OneshotSender<bool>>(std::move(tx));
    hold_rx.emplace(std::move(rx));
  }
  auto [done_tx, done_rx] = qavo::rt::oneshot<std::size_t>();
  feed.finished = std::make_shared<qavo::rt::OneshotReceiver<std::size_t>>(std::move(done_rx));
  // The lambda moves the locals out, so it can run only once, and events, hold_rx and done_tx must
  // not be used after it.
  auto handle = py::call_blocking([&]() mutable {
    return start_feed(std::move(events), capacity, std::move(hold_rx), std::move(done_tx));
  });
  if (!handle) return nullptr;
  py::Ref stream = py::Ref::steal(events::make_event_stream(std::move(*handle)));
  py::Ref owner = py::Class<Feed>::create(std::move(feed));
  // Whichever of the two was made is released by its Ref when the other failed.
  if (!stream || !owner) return nullptr;
  return PyTuple_Pack(2, stream.get(), owner.get());
}

PyObject* feed_release(Feed& f) {
  if (f.release) {
    // Moving the pointer out leaves f.release empty before the send, so a second release() finds
    // nothing to do and returns None as well.
    auto tx = std::move(f.release);
    (void)tx->send(true);
  }
  return py::none();
}

// Takes the shared pointer by value, so that the receiver outlives the wait whatever happens to
// the Feed. Reaching the limit gives nullopt, which stays distinct from a count of 0 sent by a
// feed without events.
qavo::rt::Task<std::optional<std::size_t>> wait_finished(
    std::shared_ptr<qavo::rt::OneshotReceiver<std::size_t>> rx, std::chrono::milliseconds limit) {
  auto got = co_await qavo::rt::timeout(limit, rx->recv());
  if (!got) co_return std::nullopt;
  co_return *got;
}

// How many events the feed sent once its task is over; None when it is
// still running after timeout_ms.
PyObject* feed_finished(Feed& f, const py::Args& a) {
  std::uint64_t timeout_ms = 0;
  if (!a.get(0, timeout_ms)) return nullptr;
  auto sent = py::call_blocking(
      [rx = f.finished, timeout_ms] { return wait_finished(rx, std::chrono::milliseconds(timeout_ms)); });
  // Two layers: an empty outer optional is a failed call with its exception set, while an empty
  // inner one is the timeout and becomes None.
  if (!sent) return nullptr;
  return py::to_py(*sent);
}

}  // namespace

PyTypeObject* feed_type() {
  return py::Class<Feed>::get_or_build([] {
    // release empties a member and so borrows the record exclusively. finished only copies a
    // pointer that is not reassigned once the Feed is made, and takes no borrow, so its wait does
    // not get in the way of a release() from another thread, which may be what ends that wait.
    return py::ClassDef<Feed>("_SelfcheckFeed", nullptr, "Internal: the sending side of a fed event stream.")
        .method<&feed_release, py::Borrow::Exclusive>("release($self)", "Let a holding feed drop its sender.")
        .method<&feed_finished, py::Borrow::None>(
            "finished($self, timeout_ms)",
            "Events sent once the feed's task is over; None if it still runs.");
  });
}

// The order of names in each signature must match the indexes the function reads with a.get: in
// event_feed, texts is 0 and hold is 4. event_kinds takes no Args, and invoke_static calls it
// without them.
void add_event_functions(py::Functions& fns) {
  fns.add<&event_kinds>("_selfcheck_event_kinds()",
                        "Internal: one AgentEvent per core event kind, in the core's order.");
  fns.add<&event_of>("_selfcheck_event(kind, text)", "Internal: one AgentEvent of the kind, from the text.");
  fns.add<&results>(
      "_selfcheck_results(text, description)",
      "Internal: (AgentResult, ToolResult, ToolResult, BtwResult, [SkillInfo]) from the texts.");
  fns.add<&event_feed>("_selfcheck_event_feed(texts, terminal=None, after=0, capacity=4, hold=False)",
                       "Internal: (EventStream, _SelfcheckFeed) over a bounded channel fed by a core task.");
}

}  // namespace binding::selfcheck

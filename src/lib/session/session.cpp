/*
 * Defines the Python Session class and the functions behind its prompt, history, tool and property
 * members. A prompt or tool call converts its arguments to core values while it holds the GIL,
 * lets the core work without it, and turns the result back into Python objects. Two shared
 * pointers divide ownership: `session` keeps the core object alive, while `hold`, shared with
 * event streams, closes it when the last holder goes. session_type assembles the class from these
 * functions and the add_ groups, and make_session wraps a core session in it.
 */
#include "lib/session/session.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/result.hpp"
#include "api/agent_session.hpp"
#include "api/session_tools.hpp"
#include "api/side_question.hpp"
#include "lib/events/events.hpp"
#include "lib/py/blocking.hpp"
#include "lib/py/class_def.hpp"
#include "lib/py/json.hpp"
#include "lib/py/os_text.hpp"
#include "lib/runtime/runtime.hpp"
#include "lib/session/hook_methods.hpp"
#include "lib/session/py_session.hpp"
#include "llm/message.hpp"
#include "platform/json/read.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/task.hpp"

namespace binding::session {
namespace {

using qavo::llm::Attachment;
using qavo::llm::Message;
using History = std::optional<std::vector<Message>>;

// --- Argument conversion (GIL held) ------------------------------------------

// A history list through json.dumps, read as core messages.
std::optional<std::vector<Message>> py_list_to_messages(PyObject* list) {
  // The list travels as JSON text, so the core's own reader decides what a valid message is. A
  // failure in dumps returns with its exception already set, while JSON of the wrong shape raises
  // the TypeError below.
  auto text = py::dumps(list);
  if (!text) return std::nullopt;
  auto messages = qavo::json::from_text<std::vector<Message>>(*text);
  if (!messages) {
    py::raise_type_error("Invalid history format: " + messages.error().to_string());
    return std::nullopt;
  }
  return std::move(*messages);
}

// Argument i: None or a list of history dicts.
bool read_history(const py::Args& a, std::size_t i, History& out) {
  std::optional<py::List> list;
  if (!a.get(i, list)) return false;
  // None leaves `out` disengaged, while an empty list gives an engaged but empty vector, so the
  // two reach the core as different values.
  if (!list) return true;
  out = py_list_to_messages(list->obj);
  return out.has_value();
}

// The bytes of an attachment's "data": a bytes-like object, or any sequence
// of integers 0..255 (not a str).
std::optional<std::vector<std::uint8_t>> attachment_bytes(PyObject* data) {
  // A bytes object is copied in one block by its stored length, so zero bytes inside image data
  // are kept. Other inputs take the sequence path, one integer at a time.
  if (PyBytes_Check(data)) {
    auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data));
    return std::vector<std::uint8_t>(p, p + PyBytes_GET_SIZE(data));
  }
  auto items = py::sequence_items(data);
  if (!items) {
    py::raise(items.error().type.get(), items.error().message);
    return std::nullopt;
  }
  Py_ssize_t n = PySequence_Fast_GET_SIZE(items->get());
  PyObject** item = PySequence_Fast_ITEMS(items->get());
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t k = 0; k < n; ++k) {
    // The range check makes the cast below lossless: [0, 255] gives two bytes, and 256 raises an
    // error instead of wrapping to 0.
    auto b = py::int_from(item[k], 0, 255);
    if (!b) {
      py::raise(b.error().type.get(), b.error().message);
      return std::nullopt;
    }
    bytes.push_back(static_cast<std::uint8_t>(*b));
  }
  return bytes;
}

std::optional<Attachment> to_attachment(PyObject* dict) {
  // The reference is borrowed from the dict, so it is not released here. A missing key returns
  // null without setting an exception, which is why one is raised by hand; the same goes for
  // media_type below.
  PyObject* data = PyDict_GetItemString(dict, "data");
  if (data == nullptr) {
    py::raise_value_error("Attachment missing 'data' field");
    return std::nullopt;
  }
  auto bytes = attachment_bytes(data);
  if (!bytes) return std::nullopt;
  PyObject* media_type = PyDict_GetItemString(dict, "media_type");
  if (media_type == nullptr) {
    py::raise_value_error("Attachment missing 'media_type' field");
    return std::nullopt;
  }
  auto media = py::Convert<std::string>::from(media_type);
  if (!media) {
    py::raise(media.error().type.get(), media.error().message);
    return std::nullopt;
  }
  return Attachment{std::move(*bytes), std::move(*media)};
}

// The arguments of the attachment methods: prompt, attachments, history,
// checked in that order and then converted.
struct AttachmentArgs {
  std::string prompt;
  std::vector<Attachment> attachments;
  History history;
};

// The types of all three arguments are checked before the conversions, so a history that is not a
// list is reported ahead of an attachment without 'data', while a malformed message inside a list
// is reported after it.
std::optional<AttachmentArgs> read_attachment_args(const py::Args& a) {
  AttachmentArgs out;
  std::vector<py::Dict> dicts;
  std::optional<py::List> list;
  if (!a.get(0, out.prompt) || !a.get(1, dicts) || !a.get(2, list)) return std::nullopt;
  for (const auto& d : dicts) {
    auto attachment = to_attachment(d.obj);
    if (!attachment) return std::nullopt;
    out.attachments.push_back(std::move(*attachment));
  }
  if (list) {
    out.history = py_list_to_messages(list->obj);
    if (!out.history) return std::nullopt;
  }
  return out;
}

// --- Prompts -----------------------------------------------------------------

constexpr const char* kSendFailed = "Agent execution failed: ";

// Ctrl-C during a send ends it as Session.cancel does (every run of the
// session), so that the run's model stream and tools are stopped with it.
std::function<void()> cancel_runs(PySession& self) {
  // The callback owns a share of the core session, so its pointer stays valid however long the
  // callback is kept. That share does not keep the session open, which is the job of `hold`.
  return [s = self.session] { s->cancel(); };
}

using RunResult = qavo::Result<qavo::agent::AgentResult>;

// A send's run, its result handed back without the run's message history,
// which AgentResult does not show: the history is freed on the runtime's
// thread as the run ends, not on the caller's with the GIL held.
qavo::rt::Task<RunResult> without_history(qavo::rt::Task<RunResult> run) {
  RunResult result = co_await std::move(run);
  // Swapping with a temporary frees the vector's storage at the end of this statement, where
  // clear() would keep the capacity. An error result has no messages to drop.
  if (result) std::vector<Message>().swap(result->messages);
  co_return result;
}

// Waits for the whole run and returns its result. The closure moves the prompt and history out of
// its captures, which is why it is mutable and good for one call only. A failed run raises with
// the kSendFailed prefix.
PyObject* send(PySession& self, const py::Args& a) {
  std::string prompt;
  History history;
  if (!a.get(0, prompt) || !read_history(a, 1, history)) return nullptr;
  auto result = py::call_blocking_result(
      kSendFailed,
      [s = self.session, prompt = std::move(prompt), history = std::move(history)]() mutable {
        return without_history(
            s->send(std::move(prompt), std::move(history), qavo::api::AgentSession::ResultHistory::none));
      },
      cancel_runs(self));
  if (!result) return nullptr;
  return events::make_agent_result(std::move(*result));
}

// Differs from send in its arguments, which are fully converted first, so a bad attachment raises
// before a run is started.
PyObject* send_with_attachments(PySession& self, const py::Args& a) {
  auto args = read_attachment_args(a);
  if (!args) return nullptr;
  auto result = py::call_blocking_result(
      kSendFailed,
      [s = self.session, args = std::move(*args)]() mutable {
        return without_history(s->send_with_attachments(std::move(args.prompt), std::move(args.attachments),
                                                        std::move(args.history)));
      },
      cancel_runs(self));
  if (!result) return nullptr;
  return events::make_agent_result(std::move(*result));
}

// The core starts a streamed run without waiting and cannot fail to start
// it; the run's failures arrive as events.
template <class Start>
PyObject* start_stream(PySession& self, Start start) {
  auto handle = runtime::call_released(std::move(start));
  if (!handle) return nullptr;
  // The stream shares `hold`, so it keeps the session open by itself. In `for e in
  // make().stream("hi")` the Session object may be deallocated while the loop runs; without this
  // share its destructor would close the session and end the run being read.
  return events::make_event_stream(std::move(*handle), self.hold, cancel_runs(self));
}

PyObject* stream(PySession& self, const py::Args& a) {
  std::string prompt;
  History history;
  if (!a.get(0, prompt) || !read_history(a, 1, history)) return nullptr;
  return start_stream(self,
                      [s = self.session, prompt = std::move(prompt), history = std::move(history)]() mutable {
                        return s->stream(std::move(prompt), std::move(history));
                      });
}

PyObject* stream_with_attachments(PySession& self, const py::Args& a) {
  auto args = read_attachment_args(a);
  if (!args) return nullptr;
  return start_stream(self, [s = self.session, args = std::move(*args)]() mutable {
    return s->stream_with_attachments(std::move(args.prompt), std::move(args.attachments),
                                      std::move(args.history));
  });
}

PyObject* btw(PySession& self, const py::Args& a) {
  std::string question;
  if (!a.get(0, question)) return nullptr;
  // No cancel callback is passed here: cancel_runs would stop every run of the session, not just
  // this question.
  auto result = py::call_blocking_result(
      "btw query failed: ", [s = self.session, question = std::move(question)] { return s->btw(question); });
  if (!result) return nullptr;
  return events::make_btw_result(*result);
}

PyObject* cancel(PySession& self) {
  bool cancelled = false;
  {
    // The inner block takes the GIL back before to_py, which creates a Python object and needs it.
    py::NoGil released;
    cancelled = self.session->cancel();
  }
  return py::to_py(cancelled);
}

// --- History -----------------------------------------------------------------

PyObject* history(PySession& self) {
  std::string text;
  try {
    // The snapshot is written as text and parsed into new Python objects, so a caller that edits
    // the returned dicts does not change the session. Unlike the prompt calls, this work is done
    // with the GIL held.
    text = qavo::json::dump(self.session->history().snapshot());
  } catch (const std::exception& e) {
    return py::raise_runtime_error(std::string("Failed to serialize history: ") + e.what());
  }
  py::Ref list = py::from_json_text(text);
  if (!list || !py::expect_list(list.get(), "Unexpected serialization result: ")) return nullptr;
  return list.release();
}

PyObject* save(PySession& self) {
  auto saved = py::call_blocking_result("Save failed: ", [s = self.session] { return s->save(); });
  if (!saved) return nullptr;
  return py::none();
}

// --- Direct tools ------------------------------------------------------------

PyObject* tool(PySession& self, const py::Args& a) {
  std::string name;
  py::Dict dict{nullptr};
  if (!a.get(0, name) || !a.get(1, dict)) return nullptr;
  // The arguments are converted before the blocking call, so a dict that JSON cannot express
  // raises ValueError and the tool is not run.
  auto args = py::to_json(dict.obj, PyExc_ValueError, "Invalid JSON args: ");
  if (!args) return nullptr;
  auto result = py::call_blocking_result("Tool execution failed: ", [s = self.session, name = std::move(name),
                                                                     args = std::move(*args)]() mutable {
    return s->tools().call(std::move(name), std::move(args));
  });
  if (!result) return nullptr;
  return events::make_tool_result(*result);
}

// The four convenience calls: one text argument, the core error's text alone.
// A path or a command (named by `OsTextArg`) holding a NUL is a ValueError.
constexpr char kPathArg[] = "path";
// These two names are arrays with static storage because a string literal cannot be a template
// argument.
constexpr char kCommandArg[] = "command";
template <auto Call, const char* OsTextArg = nullptr>
PyObject* direct_tool(PySession& self, const py::Args& a) {
  // The member pointer `Call` picks the tool at compile time, so the four methods share this body
  // while each has its own function to register.
  std::string text;
  if (!a.get(0, text)) return nullptr;
  // read_file and bash name their argument and get the check; glob and grep leave OsTextArg null,
  // so it is compiled out for them. Operating system calls read such text only up to the first
  // NUL, so "a\0b" would otherwise name the file "a".
  if constexpr (OsTextArg != nullptr)
    if (!py::check_os_text(OsTextArg, text)) return nullptr;
  auto out = py::call_blocking_result(
      "", [s = self.session, text = std::move(text)] { return (s->tools().*Call)(text); });
  if (!out) return nullptr;
  return py::to_py(*out);
}

PyObject* tool_names(PySession& self) { return py::to_py(self.session->tools().names()); }

// --- Properties and repr -----------------------------------------------------

PyObject* session_id(PySession& self) { return py::to_py(self.session->session_id); }
PyObject* workspace(PySession& self) { return py::to_py(self.session->workspace.native()); }
PyObject* init_warning(PySession& self) { return py::to_py(self.session->current_warning()); }

// Gives, for example, Session(id='s1', workspace='/work').
PyObject* session_repr(PySession& self) {
  return py::to_py(fmt::format("Session(id='{}', workspace='{}')", self.session->session_id,
                               self.session->workspace.native()));
}

// --- Documentation -----------------------------------------------------------

constexpr const char* kSendDoc =
    "Send a prompt and wait for the complete response.\n\n"
    "Args:\n"
    "    prompt: The prompt text\n"
    "    history: Optional conversation history as a list of dicts, e.g.\n"
    "        [{\"role\": \"user\", \"content\": [{\"type\": \"text\", \"text\": \"Hello\"}]}]";
constexpr const char* kStreamDoc =
    "Send a prompt and get a streaming iterator of events.\n\n"
    "Args:\n"
    "    prompt: The prompt text\n"
    "    history: Optional conversation history (same format as send)";
constexpr const char* kSendAttachmentsDoc =
    "Send a prompt with image attachments and wait for the complete response.\n\n"
    "Args:\n"
    "    prompt: The prompt text\n"
    "    attachments: List of dicts with \"data\" (bytes) and \"media_type\" (str, e.g. \"image/png\")\n"
    "    history: Optional conversation history (same format as send)";
constexpr const char* kStreamAttachmentsDoc =
    "Stream a prompt with image attachments.\n\n"
    "Args:\n"
    "    prompt: The prompt text\n"
    "    attachments: List of dicts with \"data\" (bytes) and \"media_type\" (str, e.g. \"image/png\")\n"
    "    history: Optional conversation history (same format as send)";
constexpr const char* kBtwDoc =
    "Ask an ephemeral side question without affecting conversation history.\n\n"
    "Args:\n"
    "    question: The side question\n\n"
    "Returns:\n"
    "    BtwResult with question, answer, and usage";
constexpr const char* kHistoryDoc =
    "Return the session's conversation history as a list of dicts.\n\n"
    "Each dict has \"role\" (str) and \"content\" (list of content blocks, e.g. {\"type\": \"text\", "
    "\"text\": "
    "...}).";
constexpr const char* kToolNamesDoc =
    "Return the names of all tools currently available in this session.\n\n"
    "The list reflects the live state: tool-server tools appear after `add_mcp_server()`\n"
    "and disappear after `remove_mcp_server()`.\n\n"
    "Returns:\n"
    "    List of tool name strings";
constexpr const char* kCancelDoc =
    "Cancel the current ongoing operation (send/stream).\n\n"
    "The operation in progress has its model streaming and tool execution cancelled.\n"
    "It ends as soon as possible.\n\n"
    ":returns: True if an operation was cancelled, False if none was in progress";

}  // namespace

// Returns null when the class cannot be built, which make_session tests for. The definition is
// moved from one add_ function to the next, so each has to return what it was given, and leaving a
// call out removes that group's methods from the class.
PyTypeObject* session_type() {
  using qavo::api::AgentSession;
  return py::Class<PySession>::get_or_build([] {
    // The lane-queue, tool-server, agent-definition, hook, memory and command
    // methods live in queue_methods.cpp, mcp_methods.cpp, agent_methods.cpp,
    // hook_methods.cpp, memory_methods.cpp and command_methods.cpp.
    auto def =
        add_agent_methods(
            add_mcp_methods(add_queue_methods(
                py::ClassDef<PySession>("Session", nullptr,
                                        "Workspace-bound session. All LLM and tool operations happen here.")
                    .process_bound())))
            .method<&send>("send($self, prompt, history=None)", kSendDoc)
            .method<&stream>("stream($self, prompt, history=None)", kStreamDoc)
            .method<&send_with_attachments>("send_with_attachments($self, prompt, attachments, history=None)",
                                            kSendAttachmentsDoc)
            .method<&stream_with_attachments>(
                "stream_with_attachments($self, prompt, attachments, history=None)", kStreamAttachmentsDoc)
            .method<&btw>("btw($self, question)", kBtwDoc)
            .method<&history>("history($self)", kHistoryDoc)
            .method<&tool>("tool($self, name, args)", "Execute a tool by name, bypassing the LLM.")
            .method<&run_team>(
                "run_team($self, goal, lead_agent=\"general\", worker_agent=\"general\", "
                "reviewer_agent=\"general\", max_steps=None)",
                "Run a goal through the built-in `run_team` tool.\n\n"
                "A Lead decomposes the goal into tasks, Workers run them, and a Reviewer approves or rejects "
                "each one. A typed wrapper over `session.tool(\"run_team\", {...})`; the `ToolResult` output "
                "holds the team run summary.")
            .method<&direct_tool<&qavo::api::SessionTools::read_file, kPathArg>>(
                "read_file($self, path)", "Read a file from the workspace.")
            .method<&direct_tool<&qavo::api::SessionTools::bash, kCommandArg>>(
                "bash($self, command)", "Execute a bash command in the workspace.")
            .method<&direct_tool<&qavo::api::SessionTools::glob>>("glob($self, pattern)",
                                                                  "Search for files matching a glob pattern.")
            .method<&direct_tool<&qavo::api::SessionTools::grep>>(
                "grep($self, pattern)", "Search file contents with a regex pattern.")
            .method<&tool_names>("tool_names($self)", kToolNamesDoc)
            .property<&session_id>("session_id", "Return the session ID.")
            .property<&workspace>("workspace", "Return the workspace path.")
            .property<&init_warning>(
                "init_warning", "Return any deferred init warning (e.g. memory store failed to initialize).")
            .method<&save>("save($self)",
                           "Save the session to the configured store.\n\nReturns None if no store is "
                           "configured (no-op).")
            .method<&cancel>("cancel($self)", kCancelDoc)
            .repr<&session_repr>();
    // This has to come last in the lambda, because `def` is moved from here and must not be used
    // afterwards.
    return add_command_methods(add_memory_methods(add_hook_methods(std::move(def))));
  });
}

// Runs when the last share goes, be it the Python Session's or an event stream's. The core object
// itself lives on until its own shared pointers are gone. `session` is used without a null test,
// so a hold must not be made from a null pointer.
HostHold::~HostHold() { session->close(); }

PySession::~PySession() {
  // make_session leaves such a temporary behind, with both pointers null, and the early return
  // spares it a needless release of the GIL.
  if (!hold && !session) return;  // moved from
  // The core session holds no Python object but through SharedRef, which
  // may be dropped without the GIL.
  py::NoGil released;
  // The members are reset by hand because they would otherwise be destroyed after the body, when
  // `released` has already taken the GIL back. `hold` goes first, so that a last share closes the
  // session before this object lets go of it. With one stream still open the hold's count falls
  // from 2 to 1 and nothing is closed.
  hold.reset();
  session.reset();
}

PyObject* make_session(std::shared_ptr<qavo::api::AgentSession> s) {
  if (session_type() == nullptr) return nullptr;
  // The hold copies the pointer before the next line moves it. In the reverse order HostHold would
  // get null, and its destructor would call close through it.
  auto hold = std::make_shared<const HostHold>(s);
  return py::Class<PySession>::create(PySession{std::move(s), std::move(hold)}).release();
}

}  // namespace binding::session

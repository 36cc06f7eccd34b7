// The Session methods over slash commands and scheduled prompts: a command
// answered by a Python callable, the listing of commands, and scheduling,
// listing and cancelling recurring prompts. None of them waits on the
// runtime: the registry and the scheduler are taken only briefly.
#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "api/agent_session.hpp"
#include "commands/slash_command.hpp"
#include "lib/py/convert.hpp"
#include "lib/py/gil.hpp"
#include "lib/py/os_text.hpp"
#include "lib/py/raise.hpp"
#include "lib/session/py_session.hpp"
#include "scheduler/cron_scheduler.hpp"

namespace binding::session {
namespace {

namespace commands = qavo::commands;

// key: value into a dict being built; false with the Python error set.
bool put(PyObject* dict, const char* key, py::Ref value) {
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// The command context as the handler's dict, keys in their fixed order.
py::Ref context_dict(const commands::CommandContext& ctx) {
  py::Ref d = py::Ref::steal(PyDict_New());
  if (!d || !put(d.get(), "session_id", py::Convert<std::string>::to(ctx.session_id)) ||
      !put(d.get(), "workspace", py::Convert<std::string>::to(ctx.workspace)) ||
      !put(d.get(), "model", py::Convert<std::string>::to(ctx.model)) ||
      !put(d.get(), "history_len", py::Convert<std::uint64_t>::to(ctx.history_len)) ||
      !put(d.get(), "total_tokens", py::Convert<std::uint64_t>::to(ctx.total_tokens)) ||
      !put(d.get(), "total_cost", py::Convert<double>::to(ctx.total_cost)) ||
      !put(d.get(), "tool_names", py::Convert<std::vector<std::string>>::to(ctx.tool_names)))
    return {};
  return d;
}

// A Python callable as a slash command: handler(args, ctx) -> str. Anything
// else, or a raise, answers "Command error: {type}: {message}"; nothing
// reaches the caller of send as an exception.
class PySlashCommand final : public commands::SlashCommand {
 public:
  PySlashCommand(std::string name, std::string description, PyObject* handler)
      : name_(std::move(name)), description_(std::move(description)), handler_(handler) {}

  std::string name() const override { return name_; }
  std::string description() const override { return description_; }

  // Runs on the blocking pool (the session never dispatches on a runtime
  // worker), so waiting for the GIL here holds up no other task.
  commands::CommandOutput execute(const std::string& args, const commands::CommandContext& ctx) override {
    if (!Py_IsInitialized() || py::interpreter_finalizing())
      return {"Command error: the interpreter is shutting down", std::nullopt};
    py::Gil gil;
    try {
      return {call(args, ctx), std::nullopt};
    } catch (abi::__forced_unwind&) {
      // The interpreter ends this thread as it asks for the GIL back:
      // nothing of Python may be touched on the way out.
      gil.abandon();
      throw;
    }
  }

 private:
  std::string call(const std::string& args, const commands::CommandContext& ctx) const {
    py::Ref py_args = py::Convert<std::string>::to(args);
    py::Ref py_ctx = context_dict(ctx);
    py::Ref result;
    if (py_args && py_ctx)
      result =
          py::Ref::steal(PyObject_CallFunctionObjArgs(handler_.get(), py_args.get(), py_ctx.get(), nullptr));
    if (!result) return "Command error: " + py::take_error_text();
    auto text = py::Convert<std::string>::from(result.get());
    if (!text) {
      const auto* exc = reinterpret_cast<const PyTypeObject*>(text.error().type.get());
      return "Command error: " + std::string(exc ? exc->tp_name : "TypeError") + ": " + text.error().message;
    }
    return std::move(*text);
  }

  std::string name_;
  std::string description_;
  py::SharedRef handler_;  // dropped on any thread
};

PyObject* register_command(PySession& self, const py::Args& a) {
  std::string name, description;
  if (!a.get(0, name) || !a.get(1, description) || !py::check_os_text("name", name)) return nullptr;
  self.session->commands().add(
      std::make_shared<PySlashCommand>(std::move(name), std::move(description), a.raw(2)));
  return py::none();
}

PyObject* list_commands(PySession& self) {
  const auto listed = self.session->commands().list();
  py::Ref out = py::Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  for (const commands::CommandInfo& c : listed) {
    py::Ref d = py::Ref::steal(PyDict_New());
    if (!d || !put(d.get(), "name", py::Convert<std::string>::to(c.name)) ||
        !put(d.get(), "description", py::Convert<std::string>::to(c.description)) ||
        !put(d.get(), "usage", py::Convert<std::optional<std::string>>::to(c.usage)) ||
        PyList_Append(out.get(), d.get()) < 0)
      return nullptr;
  }
  return out.release();
}

PyObject* schedule_task(PySession& self, const py::Args& a) {
  std::string prompt;
  std::uint64_t interval_secs = 0;
  if (!a.get(0, prompt) || !a.get(1, interval_secs) || !py::check_os_text("prompt", prompt)) return nullptr;
  // Beyond the signed range the scheduler refuses it as too long anyway.
  const auto interval =
      std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(interval_secs, INT64_MAX)));
  auto id = self.session->schedule().create_task(std::move(prompt), interval);
  if (!id) return py::raise_runtime_error(id.error());
  return py::to_py(*id);
}

PyObject* list_scheduled_tasks(PySession& self) {
  const auto tasks = self.session->schedule().tasks();
  py::Ref out = py::Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  for (const qavo::scheduler::ScheduledTaskInfo& t : tasks) {
    py::Ref d = py::Ref::steal(PyDict_New());
    if (!d || !put(d.get(), "id", py::Convert<std::string>::to(t.id)) ||
        !put(d.get(), "prompt", py::Convert<std::string>::to(t.prompt)) ||
        !put(d.get(), "interval_secs", py::Convert<std::uint64_t>::to(t.interval_secs)) ||
        !put(d.get(), "recurring", py::Convert<bool>::to(t.recurring)) ||
        !put(d.get(), "fire_count", py::Convert<std::uint64_t>::to(t.fire_count)) ||
        !put(d.get(), "next_fire_in_secs", py::Convert<std::uint64_t>::to(t.next_fire_in_secs)) ||
        PyList_Append(out.get(), d.get()) < 0)
      return nullptr;
  }
  return out.release();
}

PyObject* cancel_scheduled_task(PySession& self, const py::Args& a) {
  std::string task_id;
  if (!a.get(0, task_id)) return nullptr;
  return py::Convert<bool>::to(self.session->schedule().cancel_task(task_id)).release();
}

constexpr const char* kRegisterDoc =
    "Register a custom slash command with a Python callback.\n\n"
    "Args:\n"
    "    name: Command name, without the leading \"/\"\n"
    "    description: One line shown in listings\n"
    "    handler: Called as handler(args, ctx): `args: str` is everything after the\n"
    "        command name, `ctx: dict` holds session_id, workspace, model, history_len,\n"
    "        total_tokens, total_cost and tool_names. It must return the `str` shown\n"
    "        to the user.";
constexpr const char* kListDoc =
    "List all registered slash commands.\n\n"
    "Returns:\n"
    "    A list of dicts with `name`, `description` and `usage` (str or None).\n"
    "    Commands are invoked by sending \"/command args\" as a prompt.";
constexpr const char* kScheduleDoc =
    "Schedule a recurring prompt to fire at a given interval.\n\n"
    "The programmatic form of \"/loop <interval>s <prompt>\": the prompt runs after a\n"
    "`send()` once it is due.\n\n"
    "Args:\n"
    "    prompt: The prompt to run\n"
    "    interval_secs: Seconds between firings\n\n"
    "Returns:\n"
    "    The 8-character task id";
constexpr const char* kListTasksDoc = "List all active scheduled tasks for this session.";
constexpr const char* kCancelTaskDoc =
    "Cancel a scheduled task by ID.\n\n"
    "Returns:\n"
    "    True if found and cancelled";

}  // namespace

py::ClassDef<PySession> add_command_methods(py::ClassDef<PySession> def) {
  return std::move(def)
      .method<&register_command>("register_command($self, name, description, handler)", kRegisterDoc)
      .method<&list_commands>("list_commands($self)", kListDoc)
      .method<&schedule_task>("schedule_task($self, prompt, interval_secs)", kScheduleDoc)
      .method<&list_scheduled_tasks>("list_scheduled_tasks($self)", kListTasksDoc)
      .method<&cancel_scheduled_task>("cancel_scheduled_task($self, task_id)", kCancelTaskDoc);
}

}  // namespace binding::session

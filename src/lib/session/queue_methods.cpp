// The Session methods over the session's lane queue: Python callables run
// as queued commands, the queue's statistics, dead letters and metrics, lane
// handlers, and the external-task hand-off. Each method waits for the core
// without the GIL; records cross into Python through their JSON forms.
#include <cmath>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/agent_session.hpp"
#include "api/session_queue.hpp"
#include "lib/options/conversion.hpp"
#include "lib/py/blocking.hpp"
#include "lib/py/json.hpp"
#include "lib/session/py_session.hpp"
#include "lib/session/python_command.hpp"
#include "platform/json/record.hpp"

namespace binding::session {
namespace {

namespace slq = qavo::session_lane_queue;
using qavo::json::Value;

// The wait for one command's outcome: its value, or the text the method raises.
using Awaited = std::expected<Value, std::string>;

// Takes one outcome from the receiver and separates three cases: an empty optional means the
// channel closed without an answer, an outcome holding an error becomes text with the "command
// failed: " prefix, and a value is moved out. No Python object is touched, so this can run without
// the GIL.
qavo::rt::Task<Awaited> await_outcome(slq::CommandReceiver rx) {
  std::optional<slq::CommandOutcome> outcome = co_await rx.recv();
  if (!outcome) co_return std::unexpected(std::string("receiver dropped: channel closed"));
  if (!*outcome) co_return std::unexpected("command failed: " + outcome->error().message);
  co_return std::move(**outcome);
}

// The receivers in order; the first failure ends the wait, and the commands
// still running go on in the queue with their outcomes dropped.
qavo::rt::Task<std::expected<std::vector<Value>, std::string>> await_all(
    std::vector<slq::CommandReceiver> rxs) {
  std::vector<Value> values;
  values.reserve(rxs.size());
  // Waiting on one after another keeps the results in the order of the receivers. A failure shows
  // only when its turn comes: if the third command fails at once while the first still runs, the
  // error is returned after the first two have answered. If the second fails, the first one's
  // value is discarded.
  for (auto& rx : rxs) {
    Awaited one = co_await await_outcome(std::move(rx));
    if (!one) co_return std::unexpected(std::move(one.error()));
    values.push_back(std::move(*one));
  }
  co_return values;
}

// --- Submission ----------------------------------------------------------------

PyObject* submit(PySession& self, const py::Args& a) {
  // Works in two waits: the first hands the command to the queue and gets a receiver, the second
  // waits on that receiver for the outcome. So a refused submission raises with "submit failed: ",
  // and a command that failed raises with the text from await_outcome.
  std::string lane_name;
  PyObject* callable = nullptr;
  if (!a.get(0, lane_name) || !a.get(1, callable)) return nullptr;
  auto lane = options::parse_lane(lane_name);
  if (!lane) return nullptr;
  // Built before the GIL is released, because the constructor takes a reference to the callable
  // and needs the GIL for it.
  auto command = std::make_unique<PythonCommand>(callable);
  auto submitted = py::call_blocking_result(
      "submit failed: ", [s = self.session, lane = *lane, command = std::move(command)]() mutable {
        return s->queue().submit(lane, std::move(command));
      });
  if (!submitted) return nullptr;
  // Two layers come back: the outer is empty when the wait itself failed and an exception is
  // already set, the inner holds the command's value or an error text that still has to be raised.
  auto value =
      py::call_blocking([rx = std::move(*submitted)]() mutable { return await_outcome(std::move(rx)); });
  if (!value) return nullptr;
  if (!*value) return py::raise_runtime_error(value->error());
  return py::from_json(**value).release();
}

// Uses the same two waits as submit, with a list of receivers. The callables are read before the
// lane name is parsed, so when both are wrong the error is about `callables`.
PyObject* submit_batch(PySession& self, const py::Args& a) {
  std::string lane_name;
  if (!a.get(0, lane_name)) return nullptr;
  // The items stay borrowed from `items` until each command holds its own
  // reference (a sequence that is not a list or tuple is copied into one).
  auto items = py::sequence_items(a.raw(1));
  if (!items) return py::raise_argument_error("callables", items.error());
  auto lane = options::parse_lane(lane_name);
  if (!lane) return nullptr;
  // These macros need the list or tuple that sequence_items hands back, and the item array belongs
  // to it, so `items` must outlive the loop below. An empty sequence gives n = 0 and is submitted
  // as an empty batch.
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items->get());
  PyObject** item = PySequence_Fast_ITEMS(items->get());
  std::vector<std::unique_ptr<slq::SessionCommand>> commands;
  commands.reserve(static_cast<std::size_t>(n));
  // No item is tested for being callable here. One that is not, such as the number 5, makes
  // PyObject_CallNoArgs fail when the command is executed, so it shows up as a failed command.
  for (Py_ssize_t i = 0; i < n; ++i) commands.push_back(std::make_unique<PythonCommand>(item[i]));
  auto submitted = py::call_blocking_result(
      "submit_batch failed: ", [s = self.session, lane = *lane, commands = std::move(commands)]() mutable {
        return s->queue().submit_batch(lane, std::move(commands));
      });
  if (!submitted) return nullptr;
  auto values =
      py::call_blocking([rxs = std::move(*submitted)]() mutable { return await_all(std::move(rxs)); });
  if (!values) return nullptr;
  if (!*values) return py::raise_runtime_error(values->error());
  return py::from_json(qavo::json::Value(std::move(**values))).release();
}

// --- Reading the queue ---------------------------------------------------------

PyObject* has_queue(PySession& self) { return py::to_py(self.session->queue().lane_queue() != nullptr); }

// A reading operation's records through their JSON form, checked to be
// the container `expect` wants.
template <class Read>
PyObject* read_records(PySession& self, Read read, bool (*expect)(PyObject*, std::string_view)) {
  // `read` is a pointer to a SessionQueue member function. The closure copies the shared_ptr, so
  // the session stays alive for the call whatever happens to the Python object meanwhile.
  auto records = py::call_blocking([s = self.session, read] { return (s->queue().*read)(); });
  if (!records) return nullptr;
  return py::record_as(*records, expect);
}

using qavo::api::SessionQueue;
// The three readers differ in the container they promise: statistics must convert to a dict, dead
// letters and pending tasks to a list. A change of a record's JSON form has to be matched here.
PyObject* queue_stats(PySession& self) { return read_records(self, &SessionQueue::stats, &py::expect_dict); }
PyObject* dead_letters(PySession& self) {
  return read_records(self, &SessionQueue::dead_letters, &py::expect_list);
}
PyObject* pending_external_tasks(PySession& self) {
  return read_records(self, &SessionQueue::pending_external_tasks, &py::expect_list);
}

// A finite number as it is, anything else as `otherwise`.
Value finite_or(double v, Value otherwise) { return std::isfinite(v) ? Value(v) : std::move(otherwise); }

// The snapshot as one object of three maps; a free-form value keeps every
// object's keys in ascending order.
Value metrics_value(const qavo::lane::MetricsSnapshot& m) {
  Value counters = Value::object(), gauges = Value::object(), histograms = Value::object();
  for (const auto& [name, count] : m.counters) counters[name] = count;
  // JSON has no NaN or infinity, so a non-finite gauge is reported as 0, while 2.5 passes through
  // unchanged.
  for (const auto& [name, gauge] : m.gauges) gauges[name] = finite_or(gauge, 0);
  for (const auto& [name, h] : m.histograms) {
    // With no samples, min and max are reported as 0 without reading the stored extremes. With
    // samples, a non-finite extreme also becomes 0, but a non-finite sum, mean or percentile
    // becomes null. So count 0 with a NaN mean gives min 0, max 0 and, in Python, mean None.
    const bool empty = h.count == 0;
    histograms[name] = Value{{"count", h.count},
                             {"sum", finite_or(h.sum, nullptr)},
                             {"min", empty ? Value(0) : finite_or(h.min, 0)},
                             {"max", empty ? Value(0) : finite_or(h.max, 0)},
                             {"mean", finite_or(h.mean, nullptr)},
                             {"p50", finite_or(h.p50, nullptr)},
                             {"p90", finite_or(h.p90, nullptr)},
                             {"p95", finite_or(h.p95, nullptr)},
                             {"p99", finite_or(h.p99, nullptr)}};
  }
  return Value{{"counters", std::move(counters)},
               {"gauges", std::move(gauges)},
               {"histograms", std::move(histograms)}};
}

// Has three endings: nullptr when the wait failed with an exception set, None when there is no
// snapshot to give, and a dict otherwise.
PyObject* queue_metrics(PySession& self) {
  auto snapshot = py::call_blocking([s = self.session] { return s->queue().metrics(); });
  if (!snapshot) return nullptr;
  if (!*snapshot) return py::none();
  return py::from_json(metrics_value(**snapshot)).release();
}

// --- Steering the queue --------------------------------------------------------

PyObject* set_lane_handler(PySession& self, const py::Args& a) {
  // Lane, mode and timeout are checked and converted while the GIL is held, so the blocking call
  // below works with plain core values.
  auto args = options::read_lane_handler_args(a);
  if (!args) return nullptr;
  auto done = py::call_blocking(
      [s = self.session, args = *args] { return s->queue().set_lane_handler(args.lane, args.handler); });
  if (!done) return nullptr;
  return py::none();
}

PyObject* complete_external_task(PySession& self, const py::Args& a) {
  std::string task_id;
  // Matches the success=True default in the signature registered below, so the two have to change
  // together.
  bool success = true;
  std::optional<py::Dict> result_dict;
  std::optional<std::string> error;
  if (!a.get(0, task_id) || !a.get(1, success) || !a.get(2, result_dict) || !a.get(3, error)) return nullptr;
  // An omitted or None result is sent as an empty object and not as null, so the answer carries an
  // object either way.
  Value result = Value::object();
  if (result_dict) {
    // The conversion reads Python objects and needs the GIL, so it comes before the blocking call.
    // If it fails, the method returns without having asked the queue to complete anything.
    auto converted = py::to_json(result_dict->obj, PyExc_ValueError, "Invalid JSON: ");
    if (!converted) return nullptr;
    result = std::move(*converted);
  }
  auto completed = py::call_blocking(
      [s = self.session, task_id = std::move(task_id),
       answer = slq::ExternalTaskResult{success, std::move(result), std::move(error)}]() mutable {
        return s->queue().complete_external_task(std::move(task_id), std::move(answer));
      });
  if (!completed) return nullptr;
  return py::to_py(*completed);
}

// --- Documentation -------------------------------------------------------------

constexpr const char* kSubmitDoc =
    "Args:\n"
    "    lane (Literal[\"control\", \"query\", \"execute\", \"generate\"]): Which lane to submit to.\n"
    "    callable: A Python callable that takes no arguments and returns a\n"
    "        JSON-serializable value.\n\n"
    "The callable runs on a worker thread. If it raises, the queue's retries\n"
    "call it again (up to three more times) before the failure is reported, so a\n"
    "failing callable can be called more than once.\n\n"
    "Returns:\n"
    "    The result of the callable as a Python object (dict, list, str, etc.)\n\n"
    "Raises:\n"
    "    RuntimeError: If no queue is configured or the command fails";
constexpr const char* kSubmitBatchDoc =
    "Submit a batch of Python callables to the session's lane queue.\n\n"
    "More efficient than calling `submit()` in a loop.\n\n"
    "Args:\n"
    "    lane (Literal[\"control\", \"query\", \"execute\", \"generate\"]): Which lane to submit to.\n"
    "    callables: List of Python callables, each taking no arguments and\n"
    "        returning a JSON-serializable value.\n\n"
    "A callable that raises is called again by the queue's retries (up to three\n"
    "more times) before its failure is reported, so a failing callable can be\n"
    "called more than once.\n\n"
    "Returns:\n"
    "    List of results in the same order as the input callables\n\n"
    "Raises:\n"
    "    RuntimeError: If no queue is configured or any command fails";
constexpr const char* kQueueStatsDoc =
    "Get queue statistics.\n\n"
    "Returns:\n"
    "    Dict with total_pending, total_active, external_pending, and per-lane status.";
constexpr const char* kDeadLettersDoc =
    "Get dead letters from the queue's DLQ.\n\n"
    "Returns:\n"
    "    List of dicts with command_id, command_type, lane_id, error, attempts, failed_at.";
constexpr const char* kQueueMetricsDoc =
    "Get a detailed metrics snapshot from the queue.\n\n"
    "Returns None if metrics are not enabled (queue not configured or\n"
    "enable_metrics not set in SessionQueueConfig).\n\n"
    "Returns:\n"
    "    Dict with counters, gauges and histograms maps, or None.";
constexpr const char* kSetLaneHandlerDoc =
    "Configure a lane's handler mode.\n\n"
    "Args:\n"
    "    lane (Literal[\"control\", \"query\", \"execute\", \"generate\"]): Which lane to configure.\n"
    "    mode (Literal[\"internal\", \"external\", \"hybrid\"]): Execution mode for the lane's tools.\n"
    "    timeout_ms: Timeout for external processing in milliseconds (default 60000).";
constexpr const char* kPendingDoc =
    "Get pending external tasks.\n\n"
    "Returns:\n"
    "    List of dicts with task_id, session_id, lane, command_type, payload, timeout_ms.";
constexpr const char* kCompleteDoc =
    "Complete an external task by ID.\n\n"
    "Args:\n"
    "    task_id: The task identifier\n"
    "    success: Whether the task succeeded\n"
    "    result: Result data as a JSON-serializable dict\n"
    "    error: Optional error message\n\n"
    "Returns:\n"
    "    True if the task was found and completed, False if not found.";

}  // namespace

py::ClassDef<PySession> add_queue_methods(py::ClassDef<PySession> def) {
  // The parameters after $self are numbered from 0 in signature order, and the methods read them
  // by that number: submit takes lane at 0 and callable at 1. Reordering a signature means
  // changing the indexes in its method too.
  return std::move(def)
      .method<&has_queue>("has_queue($self)", "Check if this session has a lane queue configured.")
      .method<&submit>("submit($self, lane, callable)", kSubmitDoc)
      .method<&submit_batch>("submit_batch($self, lane, callables)", kSubmitBatchDoc)
      .method<&queue_stats>("queue_stats($self)", kQueueStatsDoc)
      .method<&queue_metrics>("queue_metrics($self)", kQueueMetricsDoc)
      .method<&dead_letters>("dead_letters($self)", kDeadLettersDoc)
      .method<&set_lane_handler>("set_lane_handler($self, lane, mode=\"internal\", timeout_ms=60000)",
                                 kSetLaneHandlerDoc)
      .method<&pending_external_tasks>("pending_external_tasks($self)", kPendingDoc)
      .method<&complete_external_task>(
          "complete_external_task($self, task_id, success=True, result=None, error=None)", kCompleteDoc);
}

}  // namespace binding::session

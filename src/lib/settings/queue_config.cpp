// SessionQueueConfig: the core's lane-queue settings, changed from Python
// through a few setters; and the lane and handler-mode names that the queue
// methods share.
#include <string>

#include "lib/options/conversion.hpp"
#include "lib/py/class_def.hpp"
#include "lib/settings/fields.hpp"
#include "lib/settings/settings.hpp"

namespace binding::options {

// Turns lane and handler-mode names into core enums, and lets Python fill in a core queue
// configuration step by step. The QueueConfig record wraps the core struct, and the setters write
// straight into it, so the record needs no translation when to_core_queue_config copies it out.
// Setters read and check their arguments before they write, so a failed call leaves the
// configuration as it was. Later calls overwrite earlier ones, which makes the order matter where
// two setters touch the same field.
std::optional<qavo::protocol::SessionLane> parse_lane(std::string_view lane) {
  using qavo::protocol::SessionLane;
  // The match is exact and case-sensitive: "query" gives Query, while "Query" or "query " falls
  // through to the ValueError.
  if (lane == "control") return SessionLane::Control;
  if (lane == "query") return SessionLane::Query;
  if (lane == "execute") return SessionLane::Execute;
  if (lane == "generate") return SessionLane::Generate;
  py::raise_value_error("Invalid lane '" + std::string(lane) +
                        "'. Must be: control, query, execute, or generate");
  return std::nullopt;
}

// Works like parse_lane: an exact match, or an empty optional with the ValueError already set, so
// callers just return.
std::optional<qavo::session_lane_queue::TaskHandlerMode> parse_handler_mode(std::string_view mode) {
  using qavo::session_lane_queue::TaskHandlerMode;
  if (mode == "internal") return TaskHandlerMode::Internal;
  if (mode == "external") return TaskHandlerMode::External;
  if (mode == "hybrid") return TaskHandlerMode::Hybrid;
  py::raise_value_error("Invalid handler mode '" + std::string(mode) +
                        "'. Must be: internal, external, or hybrid");
  return std::nullopt;
}

// Reads (lane, mode, timeout_ms) for the methods that set a lane handler. An empty result means
// the Python error is set.
std::optional<LaneHandlerArgs> read_lane_handler_args(const py::Args& a) {
  // These defaults stay in place when an argument is not given. The signature text of
  // set_lane_handler repeats the 60000, so the two must change together.
  std::string lane, mode = "internal";
  std::uint64_t timeout_ms = 60000;
  // All three conversions come before the names are checked. A timeout of the wrong type is
  // therefore reported ahead of an unknown lane, and an unknown lane ahead of an unknown mode.
  if (!a.get(0, lane) || !a.get(1, mode) || !a.get(2, timeout_ms)) return std::nullopt;
  auto core_lane = parse_lane(lane);
  if (!core_lane) return std::nullopt;
  auto core_mode = parse_handler_mode(mode);
  if (!core_mode) return std::nullopt;
  // The timeout is stored whatever the mode, internal included.
  return LaneHandlerArgs{*core_lane, {*core_mode, timeout_ms}};
}

// Accepts only a SessionQueueConfig object; `argument` is the name the error shows, since callers
// take the object under different names.
std::optional<qavo::session_lane_queue::SessionQueueConfig> to_core_queue_config(PyObject* config,
                                                                                 std::string_view argument) {
  auto rec = py::Class<settings::QueueConfig>::from(config);
  if (!rec) {
    py::raise_argument_error(argument, rec.error());
    return std::nullopt;
  }
  // Returns a copy, so setters called on the Python object afterwards do not change it.
  return (*rec)->core;
}

}  // namespace binding::options

namespace binding::settings {
namespace {

using Core = qavo::session_lane_queue::SessionQueueConfig;

std::optional<QueueConfig> queue_new(const py::Args&) { return QueueConfig{}; }

// Overwrites the timeout and the queue size too: set_timeout(5000) followed by this call ends at
// 60000, and the reverse order keeps 5000. Concurrency limits and lane handlers are left alone.
PyObject* with_lane_features(QueueConfig& q) {
  q.core.enable_dlq = true;
  q.core.enable_metrics = true;
  q.core.enable_alerts = true;
  q.core.dlq_max_size = 1000;
  q.core.default_timeout_ms = 60000;
  return py::none();
}

// set_*_concurrency(n) over one limit.
template <std::uint64_t Core::*Limit>
PyObject* set_concurrency(QueueConfig& q, const py::Args& a) {
  std::uint64_t n = 0;
  if (!a.get(0, n)) return nullptr;
  q.core.*Limit = n;
  return py::none();
}

// Replaces the size limit even when none is given: after with_lane_features() the limit is 1000,
// and a plain enable_dlq() then empties it.
PyObject* enable_dlq(QueueConfig& q, const py::Args& a) {
  std::optional<std::uint64_t> max_size;
  if (!a.get(0, max_size)) return nullptr;
  q.core.enable_dlq = true;
  q.core.dlq_max_size = max_size;
  return py::none();
}

PyObject* enable_metrics(QueueConfig& q) {
  q.core.enable_metrics = true;
  return py::none();
}

PyObject* enable_alerts(QueueConfig& q) {
  q.core.enable_alerts = true;
  return py::none();
}

PyObject* set_timeout(QueueConfig& q, const py::Args& a) {
  std::uint64_t timeout_ms = 0;
  if (!a.get(0, timeout_ms)) return nullptr;
  q.core.default_timeout_ms = timeout_ms;
  return py::none();
}

// Sets one lane's handler; a second call for the same lane replaces the first, and the other lanes
// keep theirs.
PyObject* set_lane_handler(QueueConfig& q, const py::Args& a) {
  auto args = options::read_lane_handler_args(a);
  if (!args) return nullptr;
  q.core.lane_handlers[args->lane] = args->handler;
  return py::none();
}

PyObject* get_query_concurrency(QueueConfig& q) { return py::to_py(q.core.query_max_concurrency); }
// Property form of set_query_concurrency, writing the same core field. Its errors name "value", as
// an assignment has no parameter name of its own.
bool set_query_concurrency_value(QueueConfig& q, PyObject* value) {
  auto n = py::Convert<std::uint64_t>::from(value);
  if (!n) {
    py::raise_argument_error("value", n.error());
    return false;
  }
  q.core.query_max_concurrency = *n;
  return true;
}

// Shows only part of the state: alerts, the timeout, the queue size limit and the lane handlers do
// not appear, so two different configurations can print alike.
PyObject* queue_repr(QueueConfig& q) {
  const Core& c = q.core;
  return py::to_py("SessionQueueConfig(query=" + std::to_string(c.query_max_concurrency) +
                   ", execute=" + std::to_string(c.execute_max_concurrency) +
                   ", generate=" + std::to_string(c.generate_max_concurrency) +
                   ", dlq=" + std::string(switch_text(c.enable_dlq)) +
                   ", metrics=" + std::string(switch_text(c.enable_metrics)) + ")");
}

// Shared by the method and the property, which set the same limit.
constexpr const char* kQueryConcurrencyDoc = "Set max concurrency for Query lane (default: 4).";

}  // namespace

PyTypeObject* session_queue_config_type() {
  using B = py::Borrow;
  // The methods that change the record ask for an exclusive borrow; a new one that writes to
  // q.core should do the same.
  return py::Class<QueueConfig>::get_or_build([] {
    return py::ClassDef<QueueConfig>("SessionQueueConfig", "()",
                                     "Configuration for the session lane queue.\n\n"
                                     "Enables priority-based tool scheduling with parallel execution\n"
                                     "of read-only tools, DLQ, metrics, and external task handling.")
        .init<&queue_new>()
        .method<&with_lane_features, B::Exclusive>(
            "with_lane_features($self)",
            "Enable all lane features (DLQ, metrics, alerts) with sensible defaults.")
        .method<&set_concurrency<&Core::query_max_concurrency>, B::Exclusive>(
            "set_query_concurrency($self, n)", kQueryConcurrencyDoc)
        .method<&set_concurrency<&Core::execute_max_concurrency>, B::Exclusive>(
            "set_execute_concurrency($self, n)", "Set max concurrency for Execute lane (default: 2).")
        .method<&set_concurrency<&Core::generate_max_concurrency>, B::Exclusive>(
            "set_generate_concurrency($self, n)", "Set max concurrency for Generate lane (default: 1).")
        .method<&enable_dlq, B::Exclusive>("enable_dlq($self, max_size=None)",
                                           "Enable dead letter queue with optional max size.")
        .method<&enable_metrics, B::Exclusive>("enable_metrics($self)", "Enable metrics collection.")
        .method<&enable_alerts, B::Exclusive>("enable_alerts($self)", "Enable queue alerts.")
        .method<&set_timeout, B::Exclusive>("set_timeout($self, timeout_ms)",
                                            "Set default timeout for commands (ms).")
        .method<&set_lane_handler, B::Exclusive>(
            "set_lane_handler($self, lane, mode, timeout_ms=60000)",
            "Configure how a specific lane handles tasks.\n\n"
            "Args:\n"
            "    lane (Literal[\"control\", \"query\", \"execute\", \"generate\"]): Which lane to "
            "configure.\n"
            "    mode (Literal[\"internal\", \"external\", \"hybrid\"]): Execution mode for the lane's "
            "tools.\n"
            "    timeout_ms: Timeout for external tasks in milliseconds (default 60000).")
        .property<&get_query_concurrency, &set_query_concurrency_value>("query_max_concurrency",
                                                                        kQueryConcurrencyDoc)
        .repr<&queue_repr>();
  });
}

}  // namespace binding::settings

/*
 * Turns one list of tool calls into concurrent tasks and joins their results into a single text.
 * The execute method checks the whole list first, then spawns a task per entry; the tasks share
 * one semaphore, which limits how many are past their first wait. Results are awaited in list
 * order, whatever order they finish in, and a guard counts the awaited tasks so that it knows
 * which to abort on an early exit. A nested call that fails marks the combined output as failed
 * but does not stop the others.
 */
#include "tools/builtin/batch.hpp"

#include <iterator>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "platform/json/args.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/spawn.hpp"
#include "tools/nested_calls.hpp"
#include "tools/registry.hpp"

namespace qavo::tools::builtin {

namespace {

using NestedHandle = rt::JoinHandle<Expected<ToolResult>>;

// ---- schema ----

json::Value batch_schema() {
  json::Value item_properties = json::Value::object();
  item_properties["tool"] = {{"type", "string"}, {"description", "Required. Name of the tool to call."}};
  item_properties["args"] = {{"type", "object"},
                             {"description", "Required. Arguments to pass to the tool as a JSON object."}};
  json::Value items = json::Value::object();
  items["type"] = "object";
  items["additionalProperties"] = false;
  items["required"] = {"tool", "args"};
  items["properties"] = std::move(item_properties);

  json::Value invocations = json::Value::object();
  invocations["type"] = "array";
  invocations["description"] = "List of tool calls to execute in parallel";
  invocations["minItems"] = 1;
  // The same constant bounds the list in execute, so the advertised limit and the enforced one
  // cannot drift apart.
  invocations["maxItems"] = BatchTool::kMaxInvocations;
  invocations["items"] = std::move(items);

  json::Value properties = json::Value::object();
  properties["invocations"] = std::move(invocations);
  json::Value example = {{"invocations", json::Value::array()}};
  example["invocations"].push_back({{"tool", "read"}, {"args", {{"file_path", "README.md"}}}});
  example["invocations"].push_back({{"tool", "glob"}, {"args", {{"pattern", "**/*.rs"}}}});
  json::Value schema = json::Value::object();
  schema["type"] = "object";
  schema["additionalProperties"] = false;
  schema["properties"] = std::move(properties);
  schema["required"] = {"invocations"};
  schema["examples"] = json::Value::array({std::move(example)});
  return schema;
}

// ---- arguments ----

// The requested tool name: `tool` when it is a string, else empty.
std::string requested_name(const json::Value& invocation) {
  // A missing or non-string name is not rejected here: the empty string travels on to run_nested,
  // which turns it into an error for that one call.
  const json::Value* tool = json::get(invocation, "tool");
  return tool && tool->is_string() ? tool->get<std::string>() : std::string();
}

bool names_batch(const json::Value& invocation) { return requested_name(invocation) == "batch"; }

// ---- the work ----

// One nested call, owning its copies of everything it uses. It waits for
// one of the batch's places first, so that a long batch runs a few calls at
// a time. A run's call passes the run's checks (ctx.nested_calls); a host's
// direct call goes to the executor as the host's own calls do.
rt::Task<Expected<ToolResult>> run_nested(std::shared_ptr<const ToolExecutor> executor,
                                          std::shared_ptr<const rt::Semaphore> places, std::string name,
                                          json::Value args, std::size_t position, ToolContext ctx) {
  // Checked before waiting, so a nameless call takes no place. The error is the task's ordinary
  // result and ends up in this call's section, while the rest of the batch carries on.
  if (name.empty()) co_return std::unexpected(Error("tool name is required"));
  // The place is a local of this coroutine, so it stays held for the whole nested call below.
  auto place = co_await places->acquire();
  if (ctx.nested_calls)
    co_return co_await ctx.nested_calls->run(std::move(name), std::move(args), position, ctx);
  co_return co_await executor->execute_with_context(std::move(name), args, ctx);
}

// Aborts the nested tasks a call has not awaited when it ends early (an
// abnormal task end, or the call itself cancelled or abandoned), so that no
// command of an abandoned batch goes on running.
class AbortUnjoined {
 public:
  // Only a reference is kept: the vector must outlive this object and hold its handles in the
  // order they are joined.
  explicit AbortUnjoined(const std::vector<NestedHandle>& handles) : handles_(handles) {}
  AbortUnjoined(const AbortUnjoined&) = delete;
  AbortUnjoined& operator=(const AbortUnjoined&) = delete;
  // Starts at the first handle not yet counted. With five handles and an early exit after the
  // second was counted, joined_ is 2 and indexes 2, 3 and 4 are aborted; after a full run the loop
  // does nothing.
  ~AbortUnjoined() {
    for (std::size_t i = joined_; i < handles_.size(); ++i) handles_[i].abort();
  }
  void joined_one() { ++joined_; }

 private:
  const std::vector<NestedHandle>& handles_;
  std::size_t joined_ = 0;
};

// ---- output texts ----

void append_section(std::string& text, std::size_t position, const std::string& name,
                    const Expected<ToolResult>& outcome, bool& all_succeeded) {
  // The flag is only ever cleared here, so one failure holds for the whole batch. Position 2 with
  // the name glob gives the header "--- [2: glob] ---".
  fmt::format_to(std::back_inserter(text), "--- [{}: {}] ---\n", position, name);
  if (!outcome) {
    fmt::format_to(std::back_inserter(text), "ERROR: {}\n", outcome.error().to_string());
    all_succeeded = false;
  } else if (outcome->exit_code != 0) {
    fmt::format_to(std::back_inserter(text), "ERROR: {}\n", outcome->output);
    all_succeeded = false;
  } else {
    text += outcome->output;
  }
  // Added after whatever the branch wrote, so the next header starts on a new line even when the
  // output lacks a final line feed.
  text += '\n';
}

}  // namespace

BatchTool::BatchTool(std::weak_ptr<const ToolExecutor> executor) : executor_(std::move(executor)) {}

std::string BatchTool::name() const { return "batch"; }

std::string BatchTool::description() const {
  return "Execute multiple independent tool calls in parallel. Use this when you need to run several tools "
         "that don't depend on each other's results \u2014 it's faster than calling them one at a time. Each "
         "invocation specifies a tool name and its arguments.";
}

json::Value BatchTool::parameters() const { return batch_schema(); }

rt::Task<Expected<ToolOutput>> BatchTool::execute(const json::Value& args, const ToolContext& ctx) const {
  const json::Value* given = json::get_array(args, "invocations");
  if (!given) co_return ToolOutput::error("invocations parameter is required");
  if (given->empty()) co_return ToolOutput::error("invocations array must not be empty");
  if (given->size() > kMaxInvocations)
    co_return ToolOutput::error(
        fmt::format("a batch holds at most {} invocations; {} were given", kMaxInvocations, given->size()));
  const json::Value invocations = *given;
  // One nested batch refuses the entire list, before any task has been started.
  for (const json::Value& invocation : invocations)
    if (names_batch(invocation)) co_return ToolOutput::error("nested batch calls are not allowed");

  // The strong handle keeps the executor alive across the awaits below, and each task receives its
  // own copy.
  auto executor = executor_.lock();
  if (!executor) co_return std::unexpected(Error("tool executor is no longer available"));

  // Every call starts before the first is awaited; at most
  // kConcurrentInvocations of them run at once.
  auto places = std::make_shared<const rt::Semaphore>(kConcurrentInvocations);
  std::vector<std::string> names;
  std::vector<NestedHandle> handles;
  names.reserve(invocations.size());
  handles.reserve(invocations.size());
  for (const json::Value& invocation : invocations) {
    names.push_back(requested_name(invocation));
    const json::Value* nested_args = json::get(invocation, "args");
    // The name was pushed just above, so names.size() is the one-based position: 1 for the first
    // entry, matching the i + 1 used for its section. Absent arguments become an empty object.
    auto task = run_nested(executor, places, names.back(), nested_args ? *nested_args : json::Value::object(),
                           names.size(), ctx);
    handles.push_back(rt::spawn(std::move(task)));
  }
  // Declared after the handles, so it is destroyed before them and its reference is still valid in
  // the destructor.
  AbortUnjoined guard(handles);

  std::string text;
  bool all_succeeded = true;
  for (std::size_t i = 0; i < handles.size(); ++i) {
    auto joined = co_await handles[i].join();
    // Counted before the result is checked, so a task that ended abnormally is not aborted as
    // well.
    guard.joined_one();
    // This is the outer result, about the task itself; a tool's own error sits inside *joined and
    // becomes a section. Returning here discards the sections gathered so far.
    if (!joined) co_return std::unexpected(Error(fmt::format("task panicked: {}", joined.error().message())));
    append_section(text, i + 1, names[i], *joined, all_succeeded);
  }
  co_return all_succeeded ? ToolOutput::success(std::move(text)) : ToolOutput::error(std::move(text));
}

void register_batch(const std::shared_ptr<ToolExecutor>& executor) {
  executor->registry()->register_builtin(std::make_shared<BatchTool>(executor));
}

}  // namespace qavo::tools::builtin

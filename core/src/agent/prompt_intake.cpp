// Prompt intake: everything a run does between being entered and its first
// model call, each step skipped when what it needs is absent.

#include <utility>

#include "agent/run_state.hpp"
#include "context/resolve.hpp"
#include "memory/agent_memory.hpp"
#include "platform/json/args.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/trace/log.hpp"

namespace qavo::agent::detail {
namespace {

// Most memories recalled for one prompt.
constexpr std::size_t kRecallLimit = 5;

// What the pre-prompt hook made of the prompt.
struct PromptVerdict {
  std::optional<std::string> replacement;  // a continue whose object carries a string "prompt"
  std::optional<std::string> block_reason;
  bool cancelled = false;  // the run was cancelled while the hook decided
};

// The texts are borrowed until the task completes.
rt::Task<PromptVerdict> fire_pre_prompt(RunState& st, const std::string& prompt,
                                        const std::string& slot_text) {
  PromptVerdict verdict;
  if (!st.config.hook_engine) co_return verdict;
  if (st.loop.hooks_idle()) {
    verdict.cancelled = st.cancel.is_cancelled();
    co_return verdict;
  }
  hooks::PrePromptEvent payload{st.session_text(), prompt, slot_text, st.history.size()};
  hooks::HookEvent event{std::move(payload)};
  auto fired = co_await st.fire_awaited(std::move(event));
  if (!fired) {
    verdict.cancelled = true;
    co_return verdict;
  }
  hooks::HookResult& result = *fired;
  if (auto* cont = result.get<hooks::HookResult::Continue>()) {
    if (cont->value && cont->value->is_object())
      verdict.replacement = json::get_string(*cont->value, "prompt");
  } else if (auto* block = result.get<hooks::HookResult::Block>()) {
    verdict.block_reason = block->reason;
  }
  co_return verdict;
}

// The recalled memories' contents; sends their events. Failures recall nothing.
rt::Task<std::vector<std::string>> recall_memories(RunState& st) {
  std::vector<std::string> contents;
  if (!st.config.memory) co_return contents;
  auto memory = st.config.memory;
  auto recalled = co_await memory->recall_similar(st.effective_prompt, kRecallLimit);
  if (!recalled || recalled->empty()) co_return contents;
  for (const auto& item : *recalled) {
    AgentEvent event{AgentEvent::MemoryRecalled{item.id, item.content, item.relevance_score()}};
    co_await st.emit(std::move(event));
    contents.push_back(item.content);
  }
  AgentEvent searched{AgentEvent::MemoriesSearched{st.effective_prompt, {}, recalled->size()}};
  co_await st.emit(std::move(searched));
  co_return contents;
}

// agent_start, made here: the intake's frame then holds no event.
rt::Task<bool> announce_start(const RunState& st, const std::string& prompt) {
  return st.emit(AgentEvent{AgentEvent::AgentStart{prompt}});
}

}  // namespace

std::string memory_section(const std::vector<std::string>& contents) {
  if (contents.empty()) return {};
  std::string out = "\n\n## Relevant past experience\n";
  for (std::size_t i = 0; i < contents.size(); ++i) {
    if (i > 0) out += '\n';
    out += "- ";
    out += contents[i];
  }
  return out;
}

rt::Task<Expected<void>> take_in_prompt(RunState& st, std::string user_message, std::string prompt) {
  co_await announce_start(st, prompt);
  start_queue_relay(st);

  std::string slot_text = st.loop.system_prompt();
  PromptVerdict verdict = co_await fire_pre_prompt(st, prompt, slot_text);
  if (verdict.cancelled) co_return std::unexpected(cancelled_error());
  if (verdict.block_reason) {
    // A hook that refuses the prompt ends the run before the model sees it.
    Error err = co_await st.fail("Prompt blocked by pre-prompt hook: " + *verdict.block_reason);
    co_return std::unexpected(std::move(err));
  }
  const bool replaced = verdict.replacement.has_value();
  st.effective_prompt = replaced ? std::move(*verdict.replacement) : std::move(prompt);

  if (st.config.security_provider) st.config.security_provider->taint_input(st.effective_prompt);

  const std::vector<std::string> memories = co_await recall_memories(st);
  const std::string memories_text = memory_section(memories);

  auto providers = st.config.context_providers;
  auto results =
      co_await resolve_context(std::move(providers), st.effective_prompt, st.session_id, st.events);
  if (results) {
    // Project detection lists the workspace: keep it off the worker threads.
    auto build = [&st, list = std::move(*results)] { return st.loop.build_augmented_system_prompt(list); };
    const std::string context_augmented = co_await rt::spawn_blocking(std::move(build));
    st.system_prompt = merge_system_prompt(slot_text, slot_text + memories_text, context_augmented);
  } else {
    // Without context the merge is the slot text and the memories: the
    // prompt is made in place, not copied three times.
    slot_text += memories_text;
    st.system_prompt = std::move(slot_text);
  }

  // The model answers the prompt it is shown: a replacement made by the
  // hook is what the user message carries.
  if (!user_message.empty())
    st.history.push_back(llm::Message::user(replaced ? st.effective_prompt : user_message));
  co_return Expected<void>();
}

}  // namespace qavo::agent::detail

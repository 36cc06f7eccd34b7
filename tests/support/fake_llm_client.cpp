/*
 * Answers model calls from a list of steps and records what each call was given. Both call kinds
 * go through take, which records the inputs and picks a step, then through wait_hold, which
 * signals the start and waits on the step's gate. A plain call then returns its reply or error
 * directly, while a streaming call returns a receiver and leaves feed running on a task to send
 * the items. The script, record and settings sit behind one mutex, which is released before any
 * waiting begins.
 */
#include "support/fake_llm_client.hpp"

#include <mutex>
#include <utility>

#include "platform/json/write.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/task_set.hpp"

namespace qavo::testing {

struct FakeLlmClient::State {
  mutable std::mutex mu;
  std::vector<Step> script;
  // Index of the next unused step. Used steps stay in the vector, so a step pushed after the
  // script ran out is still picked up, ahead of the repeat step: with two steps used, next is 2
  // and a third push makes index 2 valid.
  std::size_t next = 0;
  std::optional<Step> repeat;
  std::vector<Request> requests;
  bool recording = true;
  rt::TaskSet<void> readers;  // last, so the readers end before the rest goes
};

namespace {

rt::Task<void> wait_hold(const FakeLlmClient::Step& step) {
  // Signalled before the wait, so a test can wait for `started`, act while the call is held, and
  // then open `hold`.
  if (step.started) step.started->cancel();
  if (step.hold) co_await step.hold->cancelled();
}

// Takes the step by value because it goes on running after complete_streaming has returned.
rt::Task<void> feed(FakeLlmClient::Step step, rt::Sender<llm::StreamEvent> tx) {
  // Pieces that are set win over the reply's blocks, even as an empty vector, which sends nothing
  // ahead of the last item.
  std::vector<llm::StreamEvent> items = step.pieces  ? *step.pieces
                                        : step.reply ? FakeLlmClient::pieces_of(*step.reply)
                                                     : std::vector<llm::StreamEvent>{};
  // A failed send means the receiver is gone, so the feed stops there and does not reach the
  // mid-stream gate.
  for (auto& item : items)
    if (!co_await tx.send(std::move(item))) co_return;
  if (step.mid_stream) {
    // Signalled after the pieces were sent and before waiting, so a test knows the stream is
    // paused at its last item.
    if (step.streaming) step.streaming->cancel();
    co_await step.mid_stream->cancelled();
  }
  // An error takes precedence over Done, and is sent even when close_without_done is set. With
  // neither to send, the stream simply closes once tx goes with this coroutine.
  if (step.stream_error) {
    llm::StreamEvent failed{llm::StreamEvent::Error{*step.stream_error}};
    (void)co_await tx.send(std::move(failed));
  } else if (!step.close_without_done && step.reply) {
    llm::StreamEvent done{llm::StreamEvent::Done{*step.reply}};
    (void)co_await tx.send(std::move(done));
  }
}

}  // namespace

FakeLlmClient::FakeLlmClient() : state_(std::make_unique<State>()) {}

FakeLlmClient::FakeLlmClient(std::vector<Step> script) : FakeLlmClient() {
  state_->script = std::move(script);
}

// Defined here because State is incomplete in the header, and unique_ptr needs the full type to
// delete it.
FakeLlmClient::~FakeLlmClient() = default;

void FakeLlmClient::push(Step step) {
  std::lock_guard lock(state_->mu);
  state_->script.push_back(std::move(step));
}

void FakeLlmClient::repeat(Step step) {
  std::lock_guard lock(state_->mu);
  state_->repeat = std::move(step);
}

std::vector<FakeLlmClient::Request> FakeLlmClient::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::size_t FakeLlmClient::calls() const {
  std::lock_guard lock(state_->mu);
  // Counted from the record, so calls made while recording is off are not included.
  return state_->requests.size();
}

void FakeLlmClient::set_recording(bool on) {
  std::lock_guard lock(state_->mu);
  state_->recording = on;
}

rt::Task<Expected<llm::LlmResponse>> FakeLlmClient::complete(llm::MessageList messages,
                                                             const std::optional<std::string>& system,
                                                             const std::vector<llm::ToolDefinition>& tools) {
  Step step = take(false, messages, system, tools);
  co_await wait_hold(step);
  // `error` is checked before `reply`, so a step that sets both fails.
  if (step.error) co_return std::unexpected(Error(*step.error).with_retry(step.error_retry));
  if (!step.reply) co_return std::unexpected(Error("fake: step without reply"));
  co_return *step.reply;
}

rt::Task<Expected<rt::Receiver<llm::StreamEvent>>> FakeLlmClient::complete_streaming(
    llm::MessageList messages, const std::optional<std::string>& system,
    const std::vector<llm::ToolDefinition>& tools) {
  Step step = take(true, messages, system, tools);
  // The hold comes before the channel exists, so the caller has no receiver until the gate opens,
  // and a setup error is also delayed by it.
  co_await wait_hold(step);
  if (step.error) co_return std::unexpected(Error(*step.error).with_retry(step.error_retry));
  auto [tx, rx] = rt::channel<llm::StreamEvent>(llm::kStreamChannelCapacity);
  // Runs beside the caller, which can therefore read items while later ones are still being sent
  // or held back.
  state_->readers.spawn(feed(std::move(step), std::move(tx)));
  co_return std::move(rx);
}

std::vector<llm::StreamEvent> FakeLlmClient::pieces_of(const llm::LlmResponse& reply) {
  std::vector<llm::StreamEvent> out;
  // Block order is kept. A text block followed by one tool call gives three items: TextDelta,
  // ToolUseStart and ToolUseInputDelta. Blocks of other kinds add none.
  for (const auto& block : reply.message.content) {
    if (auto* text = block.get<llm::ContentBlock::Text>()) {
      out.emplace_back(llm::StreamEvent::TextDelta{text->text});
    } else if (auto* use = block.get<llm::ContentBlock::ToolUse>()) {
      out.emplace_back(llm::StreamEvent::ToolUseStart{use->id, use->name});
      out.emplace_back(llm::StreamEvent::ToolUseInputDelta{json::dump(use->input)});
    }
  }
  return out;
}

FakeLlmClient::Step FakeLlmClient::take(bool streaming, llm::MessageList messages,
                                        const std::optional<std::string>& system,
                                        const std::vector<llm::ToolDefinition>& tools) {
  std::lock_guard lock(state_->mu);
  if (state_->recording) state_->requests.push_back(Request{streaming, messages.to_vector(), system, tools});
  // The step is copied out, so the caller can wait on it and move from it without the lock.
  if (state_->next < state_->script.size()) return state_->script[state_->next++];
  if (state_->repeat) return *state_->repeat;
  // Exhaustion is reported as an ordinary step error, so plain and streaming calls both fail
  // through their usual error path.
  Step none;
  none.error = "fake: script exhausted";
  return none;
}

llm::TokenUsage usage_of(std::uint64_t prompt, std::uint64_t completion, std::uint64_t total,
                         std::optional<std::uint64_t> cache_read, std::optional<std::uint64_t> cache_write) {
  return llm::TokenUsage{prompt, completion, total, cache_read, cache_write};
}

llm::LlmResponse text_reply(std::string text, llm::TokenUsage usage) {
  llm::LlmResponse r;
  r.message.role = "assistant";
  r.message.content.emplace_back(llm::ContentBlock::Text{std::move(text)});
  r.usage = usage;
  r.stop_reason = "end_turn";
  return r;
}

// All the calls go into one assistant message, one ToolUse block each, in the order given.
llm::LlmResponse tool_reply(std::vector<CallSpec> calls, llm::TokenUsage usage) {
  llm::LlmResponse r;
  r.message.role = "assistant";
  for (auto& c : calls)
    r.message.content.emplace_back(
        llm::ContentBlock::ToolUse{std::move(c.id), std::move(c.name), std::move(c.args)});
  r.usage = usage;
  r.stop_reason = "tool_use";
  return r;
}

FakeLlmClient::Step reply_step(llm::LlmResponse reply) {
  FakeLlmClient::Step s;
  s.reply = std::move(reply);
  return s;
}

FakeLlmClient::Step error_step(std::string message) {
  FakeLlmClient::Step s;
  s.error = std::move(message);
  return s;
}

}  // namespace qavo::testing

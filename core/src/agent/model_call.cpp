// One model-call attempt: the tools offered, then a streamed call when the
// run has an event channel (falling back to a plain call when the stream
// cannot be set up) or a plain call. Every wait of the attempt is raced
// against the run's cancellation token: a stream's opening and reading,
// done in the loop's own coroutine, as one race, not one per piece.

#include <algorithm>
#include <set>
#include <utility>

#include "agent/run_state.hpp"
#include "platform/runtime/race.hpp"
#include "platform/trace/log.hpp"

namespace qavo::agent::detail {
namespace {

// The text of the newest "user" message's first text block; "" otherwise.
std::string narrowing_query(llm::MessageList history) {
  for (std::size_t i = history.size(); i-- > 0;) {
    const llm::Message& m = history[i];
    if (m.role != "user") continue;
    for (const auto& block : m.content)
      if (auto* text = block.get<llm::ContentBlock::Text>()) return text->text;
    return {};
  }
  return {};
}

bool by_name(const llm::ToolDefinition& a, const llm::ToolDefinition& b) { return a.name < b.name; }

// A text_delta of the redacted text, when there is any.
std::optional<AgentEvent> text_event(std::string text) {
  if (text.empty()) return std::nullopt;
  return AgentEvent{AgentEvent::TextDelta{std::move(text)}};
}

// Sends the events there are, in order; the stream is read on either way.
rt::Task<bool> send_in_order(RunState& st, std::optional<AgentEvent> first,
                             std::optional<AgentEvent> second) {
  if (first) co_await st.emit(std::move(*first));
  if (second) co_await st.emit(std::move(*second));
  co_return true;
}

// Takes the stream's pieces as events, in the coroutine that reads the
// stream, up to its Done or its Error. The text is redacted as it streams:
// what a secret might still continue waits for the next piece, and any other
// item ends the text. `take` is no coroutine: the frame that waits for the
// sends holds their events only, not the item (a Done carries the reply).
class EventRelay final : public llm::StreamSink {
 public:
  explicit EventRelay(RunState& st)
      : st_(st), redaction_(security::open_output_stream(st.config.security_provider.get())) {}

  void opened() override { opened_ = true; }

  rt::Task<bool> take(llm::StreamEvent item) override {
    using Item = llm::StreamEvent;
    // After the reply, the body is read to its end, so that its connection can serve the next call.
    if (outcome_) return send_in_order(st_, std::nullopt, std::nullopt);
    if (auto* text = item.get<Item::TextDelta>())
      return send_in_order(st_, text_event(redaction_->push(text->text)), std::nullopt);
    std::optional<AgentEvent> ended_text = text_event(redaction_->finish());
    std::optional<AgentEvent> next;
    if (auto* start = std::get_if<Item::ToolUseStart>(&item.kind)) {
      next.emplace(AgentEvent::ToolStart{std::move(start->id), std::move(start->name)});
    } else if (auto* delta = std::get_if<Item::ToolUseInputDelta>(&item.kind)) {
      next.emplace(AgentEvent::ToolInputDelta{std::move(delta->delta)});
    } else if (auto* done = std::get_if<Item::Done>(&item.kind)) {
      outcome_ = std::move(done->response);
    } else if (auto* failed = item.get<Item::Error>()) {
      // The client says why no Done will come; keep that as the cause.
      outcome_ = std::unexpected(Error(failed->message).context("Stream ended without final response"));
    }
    return send_in_order(st_, std::move(ended_text), std::move(next));
  }

  bool was_opened() const { return opened_; }
  // The reply, once the stream has been read.
  Expected<llm::LlmResponse> outcome() && {
    if (!outcome_) return std::unexpected(Error("Stream ended without final response"));
    return std::move(*outcome_);
  }

 private:
  RunState& st_;
  std::unique_ptr<security::OutputStream> redaction_;
  bool opened_ = false;
  std::optional<Expected<llm::LlmResponse>> outcome_;
};

}  // namespace

std::shared_ptr<const std::vector<llm::ToolDefinition>> in_name_order(const ToolList& tools) {
  using List = std::vector<llm::ToolDefinition>;
  if (!std::ranges::is_sorted(tools.list(), by_name)) {
    List sorted = tools.list();
    std::stable_sort(sorted.begin(), sorted.end(), by_name);
    return std::make_shared<const List>(std::move(sorted));
  }
  return tools.shared() ? tools.shared() : std::make_shared<const List>();
}

std::vector<llm::ToolDefinition> offered_tools(const std::vector<llm::ToolDefinition>& tools,
                                               const ToolIndex& index, llm::MessageList history) {
  const auto matches = index.search(narrowing_query(history), index.entries.size());
  std::set<std::string, std::less<>> names;
  for (const auto& m : matches) names.insert(m.name);
  std::vector<llm::ToolDefinition> offered;
  for (const auto& d : tools)
    if (names.contains(d.name)) offered.push_back(d);
  return offered;  // in the order of `tools`, which is name order
}

rt::Task<Expected<llm::LlmResponse>> call_llm(RunState& st) {
  // The offer of this attempt: the list of the moment (a tool a server
  // added since the last attempt included), held for the attempt and
  // lent, not copied, unless an index narrows it.
  const auto current = st.loop.tools_in_name_order();
  std::vector<llm::ToolDefinition> narrowed;
  if (st.config.tool_index) narrowed = offered_tools(*current, *st.config.tool_index, st.history.view());
  const std::vector<llm::ToolDefinition>& tools = st.config.tool_index ? narrowed : *current;
  const std::optional<std::string>& system = st.system_prompt;
  auto client = st.loop.llm_client;

  if (!st.events) {
    auto reply = co_await rt::with_cancel(st.cancel, client->complete(st.history.view(), system, tools));
    if (!reply) co_return std::unexpected(cancelled_error());
    if (!*reply) co_return std::unexpected(std::move(reply->error()).context("LLM call failed"));
    co_return std::move(**reply);
  }

  // The stream is read here, its opening and its reading one race.
  EventRelay relay(st);
  auto stream =
      co_await rt::with_cancel(st.cancel, client->stream_into(st.history.view(), system, tools, relay));
  if (!stream) {
    if (relay.was_opened()) trace::info("\xF0\x9F\x9B\x91 LLM streaming cancelled by CancellationToken", {});
    co_return std::unexpected(cancelled_error());
  }
  if (*stream) co_return std::move(relay).outcome();

  Error setup = std::move(stream->error());
  // The provider refused the request itself, or the retries were spent on
  // it: a waiting call would only ask again.
  if (setup.retry() == Error::Retry::final)
    co_return std::unexpected(std::move(setup).context("LLM call failed"));
  trace::warn("LLM streaming setup failed; falling back to non-streaming completion",
              {{"error", setup.message()}});
  auto fallback = co_await rt::with_cancel(st.cancel, client->complete(st.history.view(), system, tools));
  if (!fallback) co_return std::unexpected(cancelled_error());
  if (!*fallback) {
    Error failed = std::move(fallback->error());
    // Both calls got the same answer: it is said once.
    if (failed.message() == setup.message())
      co_return std::unexpected(std::move(failed).context("LLM call failed"));
    co_return std::unexpected(std::move(failed).context("LLM streaming call failed (" + setup.message() +
                                                        "); non-streaming fallback also failed"));
  }
  co_return std::move(**fallback);
}

}  // namespace qavo::agent::detail

#include "api/session_history.hpp"

#include <iterator>
#include <utility>

#include "agent/result.hpp"

namespace qavo::api {
namespace {

// Whether `held` is its vector's only holder, ordered after every other
// holder let go: copying the pointer is an acquire-release step on the
// count, which a plain use_count() read is not, so what the others read
// of the vector happens before what is changed after this says true.
bool sole_holder(const std::shared_ptr<std::vector<llm::Message>>& held) {
  const std::shared_ptr<std::vector<llm::Message>> probe = held;
  return probe.use_count() == 2;
}

}  // namespace

void SessionHistory::replace(std::vector<llm::Message> messages) {
  auto held = messages_.write();
  *held = std::make_shared<std::vector<llm::Message>>(std::move(messages));
  ++generation_;
}

llm::History::Front SessionHistory::shared(std::uint64_t& generation) const {
  auto held = messages_.read();
  generation = generation_;
  return *held;
}

llm::History SessionHistory::run_start(std::optional<std::vector<llm::Message>> given,
                                       std::uint64_t& generation) const {
  return given ? llm::History(std::move(*given)) : llm::History(shared(generation), {});
}

void SessionHistory::continue_with(agent::AgentResult& result, std::uint64_t generation,
                                   ResultHistory result_history) {
  auto held = messages_.write();
  std::shared_ptr<std::vector<llm::Message>>& history = *held;
  std::vector<llm::Message>& own = result.messages;
  const std::size_t front = result.front ? result.front->size() : 0;
  const std::size_t kept = result.kept_messages;
  const bool from_this = result.front ? result.front == history : true;
  // A run that kept this history at its front adds only its own messages:
  // neither the run nor this copies what the conversation already holds,
  // or each turn of a long conversation would cost more than the one before.
  if (generation == generation_ && from_this && kept >= history->size() &&
      front + own.size() >= history->size()) {
    const auto from = static_cast<std::ptrdiff_t>(history->size() - front);
    result.front.reset();
    // Runs still reading this history (a stream) keep theirs; only one
    // nobody else holds is appended to in place.
    if (!sole_holder(history)) history = std::make_shared<std::vector<llm::Message>>(*history);
    if (result_history == ResultHistory::none) {
      history->insert(history->end(), std::make_move_iterator(own.begin() + from),
                      std::make_move_iterator(own.end()));
      own.clear();
    } else {
      history->insert(history->end(), own.begin() + from, own.end());
      own = *history;
    }
  } else {
    auto whole = std::make_shared<std::vector<llm::Message>>();
    whole->reserve(front + own.size());
    if (result.front) whole->insert(whole->end(), result.front->begin(), result.front->end());
    whole->insert(whole->end(), own.begin(), own.end());
    result.front.reset();
    history = std::move(whole);
    if (result_history == ResultHistory::none)
      own.clear();
    else
      own = *history;
  }
  ++generation_;
}

}  // namespace qavo::api

#pragma once
// The session's history: replaced by a successful send on it, /clear,
// /compact and resume. Runs share it and never change it, so the lock is
// held only to look or to replace, never across a wait.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "llm/message_list.hpp"
#include "lock.hpp"

namespace qavo::agent {
struct AgentResult;
}

namespace qavo::api {

// What a send leaves in its result's messages: the whole new history, or
// nothing, for a caller that shows only the rest of the result.
enum class ResultHistory { whole, none };

class SessionHistory {
 public:
  SessionHistory() = default;
  SessionHistory(const SessionHistory&) = delete;
  SessionHistory& operator=(const SessionHistory&) = delete;

  std::vector<llm::Message> snapshot() const { return **messages_.read(); }
  std::size_t size() const { return (*messages_.read())->size(); }
  void replace(std::vector<llm::Message> messages);

  // The history as it is now, shared, and its generation, which every
  // change advances.
  llm::History::Front shared(std::uint64_t& generation) const;
  // What a run starts from: the caller's own messages when given, else the
  // shared history with its generation.
  llm::History run_start(std::optional<std::vector<llm::Message>> given, std::uint64_t& generation) const;
  // What a run that started from the shared history of `generation` ends
  // with: while the history is still that one and the run kept it at its
  // front (see AgentResult::kept_messages), the run's messages after it are
  // appended; otherwise the run's whole history replaces it. `result`'s
  // messages are then the whole new history (with ResultHistory::none,
  // nothing), and its front is let go.
  void continue_with(agent::AgentResult& result, std::uint64_t generation, ResultHistory result_history);

 private:
  // Shared with the runs that started from it, which see it as immutable:
  // changed in place only while nobody else holds it.
  RwLock<std::shared_ptr<std::vector<llm::Message>>> messages_{std::make_shared<std::vector<llm::Message>>()};
  std::uint64_t generation_ = 0;  // guarded by messages_'s lock
};

}  // namespace qavo::api

#pragma once
// The cancellation tokens of the runs in flight on one session. Each run
// holds its own registration for as long as it runs, so runs that overlap
// never clear each other's token, and cancelling reaches every one of them.
// The lock is a plain mutex held only to touch the map, never across a wait.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "platform/runtime/cancellation.hpp"

namespace qavo::api {

class RunTokens {
 public:
  // Keeps `token` registered while it lives; the RunTokens outlives it
  // (the session outlives its runs).
  class Registration {
   public:
    Registration(RunTokens& owner, const rt::CancellationToken& token);
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    RunTokens* owner_;
    std::uint64_t id_;
  };

  RunTokens() = default;
  RunTokens(const RunTokens&) = delete;
  RunTokens& operator=(const RunTokens&) = delete;

  // Cancels every registered token; true when there was one.
  bool cancel_all();
  bool empty() const;
  std::size_t size() const;  // the runs registered now (waiting or running)

 private:
  mutable std::mutex mu_;
  std::map<std::uint64_t, rt::CancellationToken> tokens_;
  std::uint64_t next_ = 0;
};

}  // namespace qavo::api

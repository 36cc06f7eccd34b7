#pragma once
// What happens to lanes and commands, as events on a broadcast channel. An
// emission never waits: a subscriber that falls behind loses the oldest
// events and learns how many it missed.
#include <cstddef>
#include <map>
#include <string>
#include <variant>

#include "platform/ids/clock.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/broadcast.hpp"

namespace qavo::lane {

// The event keys the library emits.
namespace events {
inline constexpr const char* kSubmitted = "queue.command.submitted";
inline constexpr const char* kPressure = "queue.lane.pressure";
inline constexpr const char* kIdle = "queue.lane.idle";
inline constexpr const char* kStarted = "queue.command.started";
inline constexpr const char* kCompleted = "queue.command.completed";
inline constexpr const char* kRetry = "queue.command.retry";
inline constexpr const char* kDeadLettered = "queue.command.dead_lettered";
inline constexpr const char* kFailed = "queue.command.failed";
inline constexpr const char* kTimeout = "queue.command.timeout";
}  // namespace events

using PayloadMap = std::map<std::string, json::Value>;
// No data, one text, or a map (every event of the library carries a map).
using EventPayload = std::variant<std::monostate, std::string, PayloadMap>;

struct LaneEvent {
  std::string key;
  EventPayload payload;
  ids::SysTime timestamp;

  static LaneEvent with_map(std::string key, PayloadMap map);
  // The map payload's entry, or nullptr.
  const json::Value* get(const std::string& name) const;
};

class EventEmitter {
 public:
  // The buffer holds `capacity` rounded up to a power of two;
  // std::invalid_argument for 0.
  explicit EventEmitter(std::size_t capacity);

  // To every current subscriber; without one the event is dropped.
  void emit(LaneEvent event) const;
  // Gets every event emitted from now on.
  rt::BroadcastReceiver<LaneEvent> subscribe() const { return tx_.subscribe(); }

 private:
  rt::BroadcastSender<LaneEvent> tx_;
};

}  // namespace qavo::lane

/*
 * Creates lane events and sends them through a broadcast channel whose sender the emitter owns.
 * Events are stamped with the current UTC time when built, not when emitted.
 */
#include "libs/lane/event.hpp"

#include <bit>
#include <stdexcept>

namespace qavo::lane {

LaneEvent LaneEvent::with_map(std::string key, PayloadMap map) {
  return LaneEvent{std::move(key), std::move(map), ids::now_utc()};
}

const json::Value* LaneEvent::get(const std::string& name) const {
  // A text or empty payload gives nullptr, just as a missing key does. The pointer refers into
  // this event, so it must not outlive it.
  const auto* map = std::get_if<PayloadMap>(&payload);
  if (!map) return nullptr;
  auto it = map->find(name);
  return it == map->end() ? nullptr : &it->second;
}

namespace {

rt::BroadcastSender<LaneEvent> make_channel(std::size_t capacity) {
  if (capacity == 0 || capacity > (std::size_t{1} << (sizeof(std::size_t) * 8 - 2)))
    throw std::invalid_argument("event emitter capacity must be between 1 and half the address range");
  // The broadcast keeps exactly what it is given; lanes promise a power of two.
  auto [tx, rx] = rt::broadcast<LaneEvent>(std::bit_ceil(capacity));
  // The explicit move is needed because a structured binding is not moved implicitly on return.
  // The initial receiver is dropped here; later ones come from subscribe().
  return std::move(tx);
}

}  // namespace

EventEmitter::EventEmitter(std::size_t capacity) : tx_(make_channel(capacity)) {}

void EventEmitter::emit(LaneEvent event) const { tx_.send(std::move(event)); }

}  // namespace qavo::lane

#pragma once
// The bound on what one event tells the supervisor. Arguments and outputs
// come from the model and the tools, so they can be of any size; a message
// past a peer's frame limit would close the link. A payload over the bound
// is cut, each cut marked in the text where it was made.
#include <cstddef>

#include "platform/json/value.hpp"

namespace qavo::vtq {

// The longest event message sent (its envelope included): well below the
// 1 MiB frame limit common among WebSocket servers.
inline constexpr std::size_t kMaxEventBytes = 256 * 1024;

// Cuts `payload` until its compact JSON text is at most `budget` bytes:
// first every long string to its head followed by " [... N bytes cut]",
// with a smaller head each round; then, while still too long (many short
// parts), the largest members of the object are replaced by the head of
// their JSON text with " [... N bytes of JSON cut]". Returns whether
// anything was cut.
bool bound_payload(json::Value& payload, std::size_t budget);

}  // namespace qavo::vtq

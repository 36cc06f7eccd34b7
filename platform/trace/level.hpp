#pragma once
// Log levels and the cheap test of whether anything listens at one.
#include <atomic>
#include <cstdint>
#include <string_view>

namespace qavo::trace {

// In increasing severity; Off is above every level and silences.
enum class Level : std::uint8_t { Debug, Info, Warn, Error, Off };

// "DEBUG", "INFO", "WARN", "ERROR", "OFF".
std::string_view level_name(Level level);

namespace detail {
// The lowest level that any output or capture wants; Off when none listens.
extern std::atomic<std::uint8_t> g_threshold;
}  // namespace detail

// True when a record at this level would reach an output or a capture. One
// relaxed atomic load; callers guard expensive field values with it.
inline bool enabled(Level level) {
  return level != Level::Off &&
         static_cast<std::uint8_t>(level) >= detail::g_threshold.load(std::memory_order_relaxed);
}

}  // namespace qavo::trace

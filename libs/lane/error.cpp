/*
 * Renders lane errors as text in two forms, one for display and one for debugging, both choosing
 * by kind and sharing format_duration for time-outs. The duration text is built with integer
 * arithmetic, so no digit is lost to floating-point rounding.
 */
#include "libs/lane/error.hpp"

#include <fmt/core.h>

#include <array>
#include <string_view>

#include "platform/base/debug_form.hpp"

namespace qavo::lane {

std::string format_duration(Duration d) {
  struct Unit {
    std::int64_t ns;
    std::string_view name;
  };
  static constexpr std::array<Unit, 4> kUnits{
      {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}, {1, "ns"}}};
  // Negative durations are shown as zero.
  const std::int64_t ns = d.count() < 0 ? 0 : d.count();
  for (const Unit& u : kUnits) {
    // The nanosecond unit is exempt from the skip so that zero, smaller than every unit, still
    // ends there as "0ns".
    if (ns < u.ns && u.ns != 1) continue;
    std::string text = std::to_string(ns / u.ns);
    std::int64_t rest = ns % u.ns;
    if (rest != 0) {
      // The fraction in as many digits as the unit has, trailing zeros cut.
      std::string digits = std::to_string(rest);
      // Leading zeros lost by to_string are put back. For 1,050,000,000 ns the rest is 50000000,
      // eight digits where seconds need nine, so one zero goes in front and trimming leaves "05":
      // the result is "1.05s".
      std::string frac(std::to_string(u.ns).size() - 1 - digits.size(), '0');
      frac += digits;
      while (frac.back() == '0') frac.pop_back();
      text += '.' + frac;
    }
    return text + std::string(u.name);
  }
  return "0ns";
}

namespace {

// Indexed by the numeric value of Kind in debug(), so the order must match the enumerators and a
// new kind needs its name at the same position.
constexpr std::array<std::string_view, 7> kKindNames{
    "LaneNotFound", "QueueError", "ConfigError", "CommandError", "Timeout", "ShutdownInProgress", "Other",
};

}  // namespace

std::string LaneError::message() const {
  switch (kind_) {
    case Kind::LaneNotFound: return "Lane not found: " + text_;
    case Kind::QueueError: return "Queue error: " + text_;
    case Kind::ConfigError: return "Configuration error: " + text_;
    case Kind::CommandError: return "Command execution error: " + text_;
    case Kind::Timeout: return "Command timed out after " + format_duration(limit_);
    case Kind::ShutdownInProgress: return "Queue is shutting down, not accepting new commands";
    case Kind::Other: return text_;
  }
  return text_;
}

std::string LaneError::debug() const {
  const std::string_view name = kKindNames[static_cast<std::size_t>(kind_)];
  switch (kind_) {
    case Kind::ShutdownInProgress: return std::string(name);
    case Kind::Timeout: return fmt::format("{}({})", name, format_duration(limit_));
    default: return fmt::format("{}({})", name, debug_quote(text_));
  }
}

}  // namespace qavo::lane

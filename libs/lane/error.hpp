#pragma once
// The lane library's one error type. Its display texts reach users: the
// session queue passes them on as the text of its own errors.
#include <chrono>
#include <cstdint>
#include <string>

namespace qavo::lane {

using Duration = std::chrono::nanoseconds;

// Truncation towards zero that a plain cast would leave undefined: NaN and
// values below one give 0, values beyond the range the largest value.
inline std::uint64_t saturate_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 0x1p64) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

// The short duration form: 60s, 1.5s, 100ms, 12µs, 0ns (the largest unit that
// holds at least one, with the fraction's significant digits).
std::string format_duration(Duration d);

class LaneError {
 public:
  enum class Kind : std::uint8_t {
    LaneNotFound,
    QueueError,
    ConfigError,
    CommandError,
    Timeout,
    ShutdownInProgress,
    Other,
  };

  static LaneError lane_not_found(std::string lane_id) { return {Kind::LaneNotFound, std::move(lane_id)}; }
  static LaneError queue_error(std::string text) { return {Kind::QueueError, std::move(text)}; }
  static LaneError config_error(std::string text) { return {Kind::ConfigError, std::move(text)}; }
  static LaneError command_error(std::string text) { return {Kind::CommandError, std::move(text)}; }
  static LaneError timeout(Duration limit) { return LaneError(limit); }
  static LaneError shutdown_in_progress() { return {Kind::ShutdownInProgress, {}}; }
  static LaneError other(std::string text) { return {Kind::Other, std::move(text)}; }

  Kind kind() const { return kind_; }
  bool is_timeout() const { return kind_ == Kind::Timeout; }
  // The text of the kinds that carry one (empty for the others).
  const std::string& text() const { return text_; }
  // The limit of a Timeout (zero for the others).
  Duration limit() const { return limit_; }

  // "Lane not found: x", "Command timed out after 1.5s", ...
  std::string message() const;
  // Kind name with its data: LaneNotFound("x"), Timeout(1.5s), ShutdownInProgress.
  std::string debug() const;

  friend bool operator==(const LaneError&, const LaneError&) = default;

 private:
  LaneError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  explicit LaneError(Duration limit) : kind_(Kind::Timeout), limit_(limit) {}

  Kind kind_;
  std::string text_;
  Duration limit_{};
};

}  // namespace qavo::lane

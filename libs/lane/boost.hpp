#pragma once
// Deadline-based priority boost: as the command at the front of a lane waits
// towards its deadline, the lane's priority number falls (it is scheduled
// earlier), down to 0 once the deadline has passed.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "libs/lane/error.hpp"
#include "platform/ids/clock.hpp"

namespace qavo::lane {

struct PriorityBoostConfig {
  Duration deadline{};
  // (remaining time threshold, boost), largest threshold first.
  std::vector<std::pair<Duration, std::uint8_t>> boosts;
  bool enabled = true;

  // Boosts 1, 2, 3, 4 at 75 %, 50 %, 25 % and 10 % of the deadline remaining.
  static PriorityBoostConfig standard(Duration deadline);
  // Adds the pair, keeping thresholds largest first (equal ones in the order added).
  PriorityBoostConfig with_boost(Duration threshold, std::uint8_t boost) &&;
  PriorityBoostConfig with_boost(Duration threshold, std::uint8_t boost) const&;
};

class PriorityBooster {
 public:
  explicit PriorityBooster(PriorityBoostConfig config,
                           std::shared_ptr<const ids::Clock> clock = ids::system_clock())
      : config_(std::move(config)), clock_(std::move(clock)) {}

  // The effective priority of a lane whose front command was created at
  // `created_at`: base less the boost of the smallest threshold that still
  // reaches the remaining time (whole milliseconds), never below 0.
  std::uint8_t calculate_priority(std::uint8_t base, ids::SysTime created_at) const;
  const PriorityBoostConfig& config() const { return config_; }

 private:
  PriorityBoostConfig config_;
  std::shared_ptr<const ids::Clock> clock_;
};

}  // namespace qavo::lane

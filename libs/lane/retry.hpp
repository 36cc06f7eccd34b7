#pragma once
// How often a failed command is tried again, and after what delay.
#include <cstdint>

#include "libs/lane/error.hpp"

namespace qavo::lane {

struct RetryPolicy {
  std::uint32_t max_retries = 0;  // retries after the first attempt
  Duration initial_delay{};
  Duration max_delay{};
  double multiplier = 1.0;

  // The delay before retry `attempt` (1 for the first): initial_delay in
  // whole milliseconds times multiplier^(attempt-1), truncated, capped by
  // max_delay; zero for attempt 0 or when retries are off.
  Duration delay_for_attempt(std::uint32_t attempt) const;
};

}  // namespace qavo::lane

/*
 * Computes the growing delay before each retry, in whole milliseconds and limited by max_delay.
 */
#include "libs/lane/retry.hpp"

#include <cmath>

#include "platform/ids/clock.hpp"

namespace qavo::lane {

Duration RetryPolicy::delay_for_attempt(std::uint32_t attempt) const {
  if (attempt == 0 || max_retries == 0) return Duration::zero();
  const double base_ms = static_cast<double>(ids::whole_millis(initial_delay));
  // The first retry has exponent 0: with 100 ms and multiplier 2, attempt 3 gives 100 * 2^2 = 400
  // ms.
  const std::uint64_t ms = saturate_u64(base_ms * std::pow(multiplier, static_cast<double>(attempt - 1)));
  // Compare in milliseconds first: ms beyond the nanosecond range saturates.
  const std::uint64_t cap_ms = ids::whole_millis(max_delay);
  if (ms > cap_ms) return max_delay;
  const Duration d = std::chrono::milliseconds(ms);
  return d < max_delay ? d : max_delay;
}

}  // namespace qavo::lane

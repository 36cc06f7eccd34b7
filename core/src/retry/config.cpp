/*
 * Searches the configured list for a reply status; an empty list makes none retryable.
 */
#include "retry/config.hpp"

#include <algorithm>

namespace qavo::retry {

bool RetryConfig::is_retryable_status(std::uint16_t status) const {
  return std::ranges::find(retryable_status_codes, status) != retryable_status_codes.end();
}

}  // namespace qavo::retry

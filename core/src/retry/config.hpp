#pragma once
// The retry settings of every model client: how often a request whose reply
// status is retryable is sent again, and how long to wait in between.
#include <cstdint>
#include <vector>

namespace qavo::retry {

struct RetryConfig {
  std::uint32_t max_retries = 3;       // retries after the first attempt
  std::uint64_t base_delay_ms = 1000;  // delay before the first retry
  std::uint64_t max_delay_ms = 30000;  // cap of the computed delay, before jitter
  std::vector<std::uint16_t> retryable_status_codes = {429, 500, 502, 503, 529};

  // True exactly when `status` is one of retryable_status_codes.
  bool is_retryable_status(std::uint16_t status) const;

  bool operator==(const RetryConfig&) const = default;
};

}  // namespace qavo::retry

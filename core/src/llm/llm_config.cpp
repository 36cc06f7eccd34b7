/*
 * Makes changed copies of a client's settings and renders them as one log line, where absent
 * options print as None and present ones as Some(...).
 */
#include "llm/llm_config.hpp"

#include <fmt/format.h>

#include "error.hpp"
#include "platform/base/debug_form.hpp"

namespace qavo::llm {
namespace {

// Strings go through debug_quote, numbers are printed bare: 4096 gives Some(4096).
template <class T>
std::string debug_optional(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, std::string>)
    return "Some(" + debug_quote(*v) + ")";
  else
    return fmt::format("Some({})", *v);
}

std::string debug_retry(const std::optional<retry::RetryConfig>& r) {
  if (!r) return "None";
  return fmt::format(
      "Some(RetryConfig {{ max_retries: {}, base_delay_ms: {}, max_delay_ms: {}, retryable_status_codes: "
      "[{}] }})",
      r->max_retries, r->base_delay_ms, r->max_delay_ms, fmt::join(r->retryable_status_codes, ", "));
}

}  // namespace

LlmConfig LlmConfig::with_base_url(std::string url) && {
  base_url = std::move(url);
  return std::move(*this);
}

LlmConfig LlmConfig::with_base_url(std::string url) const& {
  // Works on a copy, so the settings it is called on keep their own base_url.
  return LlmConfig(*this).with_base_url(std::move(url));
}

std::string debug(const LlmConfig& c) {
  // kRedacted stands in the key's place, so api_key itself never enters the string. The fields are
  // listed by hand: a new one shows up only once it is added here.
  return fmt::format(
      "LlmConfig {{ provider: {}, model: {}, api_key: {}, base_url: {}, retry_config: {}, temperature: {}, "
      "max_tokens: {}, thinking_budget: {}, disable_temperature: {}, idle_timeout_ms: {} }}",
      debug_quote(c.provider), debug_quote(c.model), kRedacted, debug_optional(c.base_url),
      debug_retry(c.retry_config), debug_optional(c.temperature), debug_optional(c.max_tokens),
      debug_optional(c.thinking_budget), c.disable_temperature, debug_optional(c.idle_timeout_ms));
}

}  // namespace qavo::llm

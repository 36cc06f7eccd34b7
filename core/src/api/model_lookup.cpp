/*
 * Turns a "provider/model" text into a client: parse, look up the settings, lay the caller's
 * overrides on them, check, build. Each step before the last can end the call with an error value,
 * so no client is made from settings that failed the check.
 */
#include "api/model_lookup.hpp"

#include <fmt/format.h>

#include "llm/factory.hpp"

namespace qavo::api {

Result<std::shared_ptr<llm::LlmClient>> client_for_model(const CodeConfig& config, std::string_view model,
                                                         const ModelLookup& how) {
  const auto ref = ModelRef::parse(model);
  if (!ref) {
    return std::unexpected(CodeError(
        Error(how.short_wording ? "model format must be 'provider/model'"
                                : "model format must be 'provider/model' (e.g., 'openai/gpt-4o')")));
  }
  auto settings = config.llm_config(ref->provider, ref->model);
  if (!settings) {
    return std::unexpected(
        CodeError(Error(fmt::format("provider '{}' or model '{}' not found{}", ref->provider, ref->model,
                                    how.short_wording ? "" : " in config"))));
  }
  // Set before the check below, so it judges the values the client is built with; an unset
  // override leaves the configured one.
  if (how.temperature) settings->temperature = how.temperature;
  if (how.thinking_budget) settings->thinking_budget = how.thinking_budget;
  if (auto usable = llm::check_client_config(*settings); !usable)
    return std::unexpected(CodeError::config(usable.error().message()));
  return llm::create_client_with_config(*settings, how.http);
}

}  // namespace qavo::api

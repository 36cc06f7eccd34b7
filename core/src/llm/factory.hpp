#pragma once
// The one place that turns model settings into a client: the provider name
// picks the wire protocol and the default endpoint.
#include <memory>

#include "llm/client.hpp"
#include "llm/llm_config.hpp"
#include "transport/http_client.hpp"

namespace qavo::llm {

// "openai"/"gpt" give the OpenAI-style client, "glm"/"zhipu"/"bigmodel" the
// Zhipu client, "anthropic"/"claude" the Anthropic client (names compared
// exactly); any other name gives the OpenAI-style client, with an info log.
// Then the retry policy, base URL, temperature (unless disabled), output
// limit and thinking budget (Anthropic only) are applied. Never fails.
std::shared_ptr<LlmClient> create_client_with_config(const LlmConfig& config);
// The same over `http` (its connection pool shared with whoever else holds
// it); null gives the client a transport of its own.
std::shared_ptr<LlmClient> create_client_with_config(const LlmConfig& config,
                                                     std::shared_ptr<transport::HttpClient> http);

// The settings a provider would refuse on every call, found before any call
// is made: a thinking budget for an Anthropic-protocol provider below 1024
// tokens or not below the output limit (8192 when none is set).
Expected<void> check_client_config(const LlmConfig& config);

}  // namespace qavo::llm

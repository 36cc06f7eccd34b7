#pragma once
// The request of the Messages protocol: the body both operations send (the
// streaming one adds "stream"), its URL and its headers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/message_list.hpp"
#include "llm/types.hpp"
#include "transport/http_client.hpp"

namespace qavo::llm::anthropic {

// The public endpoint used when no base URL is configured.
inline constexpr std::string_view kDefaultBaseUrl = "https://api.anthropic.com";
inline constexpr std::string_view kApiVersion = "2023-06-01";
inline constexpr std::string_view kBetaFeatures = "prompt-caching-2024-07-31";
inline constexpr std::uint32_t kDefaultMaxTokens = 8192;

// What of the client's settings goes into a request body.
struct BodySettings {
  std::string model;
  std::uint32_t max_tokens = kDefaultMaxTokens;
  std::optional<float> temperature;
  std::optional<std::uint64_t> thinking_budget;
  // Set: no "temperature" key at all, not even the one thinking sends.
  bool temperature_disabled = false;
};

// The body as compact JSON text, every object's keys in byte order; with
// "stream": true when `stream` is set. Written into `buffer`, whose text is
// dropped and whose capacity is kept.
std::string build_request(const BodySettings& settings, MessageList messages,
                          const std::optional<std::string>& system, const std::vector<ToolDefinition>& tools,
                          bool stream = false, std::string buffer = {});
// The same for a plain list of messages.
inline std::string build_request(const BodySettings& settings, const std::vector<Message>& messages,
                                 const std::optional<std::string>& system,
                                 const std::vector<ToolDefinition>& tools, bool stream = false,
                                 std::string buffer = {}) {
  return build_request(settings, MessageList(messages), system, tools, stream, std::move(buffer));
}

// The base URL followed by "/v1/messages".
std::string messages_url(std::string_view base_url);

// x-api-key, anthropic-version and anthropic-beta, in this order.
transport::HeaderPairs request_headers(const std::string& api_key);

}  // namespace qavo::llm::anthropic

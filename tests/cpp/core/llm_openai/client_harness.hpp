#pragma once
// What the OpenAI-style client tests share: a client on a scripted
// transport that never waits between retries, and streams drained into
// comparable lines. The bodies are in client_harness.cpp.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/openai/client.hpp"
#include "support/fake_http_client.hpp"

namespace qavo::llm::test {

inline constexpr const char* kBase = "https://llm.test";
inline constexpr const char* kUrl = "https://llm.test/v1/chat/completions";
// The greeting most client tests send, with no tools.
inline const std::vector<Message> kHello = {Message::user("hello")};
inline const std::vector<ToolDefinition> kNoTools;

// Retries without waiting, so retry paths run at once.
retry::RetryConfig no_wait_retries(std::uint32_t max_retries = 3);

OpenAiClient make_client(std::shared_ptr<testing::FakeHttpClient> http);

// One line per event: "text:<t>", "start:<id>:<name>", "input:<piece>",
// "done", "error:<message>".
std::string describe(const StreamEvent& e);

struct Drained {
  std::vector<std::string> lines;
  std::optional<LlmResponse> done;  // the response of the Done item
};

rt::Task<Drained> drain(rt::Receiver<StreamEvent> rx);

// The response with the timings (which depend on the clock) removed.
LlmResponse without_timings(LlmResponse r);

std::string body_text(const testing::RecordedRequest& request);

}  // namespace qavo::llm::test

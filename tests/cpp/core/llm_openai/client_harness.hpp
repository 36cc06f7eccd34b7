#pragma once
// What the OpenAI-style client tests share: a client on a scripted
// transport that never waits between retries, and streams drained into
// comparable lines.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/openai/client.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/fake_http_client.hpp"

namespace qavo::llm::test {

inline constexpr const char* kBase = "https://llm.test";
inline constexpr const char* kUrl = "https://llm.test/v1/chat/completions";

// Retries without waiting, so retry paths run at once.
inline retry::RetryConfig no_wait_retries(std::uint32_t max_retries = 3) {
  retry::RetryConfig config;
  config.max_retries = max_retries;
  config.base_delay_ms = 0;
  return config;
}

inline OpenAiClient make_client(std::shared_ptr<testing::FakeHttpClient> http) {
  return OpenAiClient("sk-secret-key", "gpt-test")
      .with_base_url(kBase)
      .with_retry_config(no_wait_retries())
      .with_http_client(std::move(http));
}

// One line per event: "text:<t>", "start:<id>:<name>", "input:<piece>",
// "done", "error:<message>".
inline std::string describe(const StreamEvent& e) {
  if (const auto* t = e.get<StreamEvent::TextDelta>()) return "text:" + t->text;
  if (const auto* s = e.get<StreamEvent::ToolUseStart>()) return "start:" + s->id + ":" + s->name;
  if (const auto* d = e.get<StreamEvent::ToolUseInputDelta>()) return "input:" + d->delta;
  if (e.get<StreamEvent::Done>()) return "done";
  return "error:" + e.get<StreamEvent::Error>()->message;
}

struct Drained {
  std::vector<std::string> lines;
  std::optional<LlmResponse> done;  // the response of the Done item
};

inline rt::Task<Drained> drain(rt::Receiver<StreamEvent> rx) {
  Drained out;
  while (std::optional<StreamEvent> e = co_await rx.recv()) {
    out.lines.push_back(describe(*e));
    if (const auto* d = e->get<StreamEvent::Done>()) out.done = d->response;
  }
  co_return out;
}

// The response with the timings (which depend on the clock) removed.
inline LlmResponse without_timings(LlmResponse r) {
  if (r.meta) {
    r.meta->duration_ms.reset();
    r.meta->first_token_ms.reset();
  }
  return r;
}

inline std::string body_text(const testing::RecordedRequest& request) { return json::dump(request.body); }

}  // namespace qavo::llm::test

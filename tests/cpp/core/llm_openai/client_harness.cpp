#include "client_harness.hpp"

#include "platform/json/write.hpp"

namespace qavo::llm::test {

retry::RetryConfig no_wait_retries(std::uint32_t max_retries) {
  retry::RetryConfig config;
  config.max_retries = max_retries;
  config.base_delay_ms = 0;
  return config;
}

OpenAiClient make_client(std::shared_ptr<testing::FakeHttpClient> http) {
  return OpenAiClient("sk-secret-key", "gpt-test")
      .with_base_url(kBase)
      .with_retry_config(no_wait_retries())
      .with_http_client(std::move(http));
}

std::string describe(const StreamEvent& e) {
  if (const auto* t = e.get<StreamEvent::TextDelta>()) return "text:" + t->text;
  if (const auto* s = e.get<StreamEvent::ToolUseStart>()) return "start:" + s->id + ":" + s->name;
  if (const auto* d = e.get<StreamEvent::ToolUseInputDelta>()) return "input:" + d->delta;
  if (e.get<StreamEvent::Done>()) return "done";
  return "error:" + e.get<StreamEvent::Error>()->message;
}

rt::Task<Drained> drain(rt::Receiver<StreamEvent> rx) {
  Drained out;
  while (std::optional<StreamEvent> e = co_await rx.recv()) {
    out.lines.push_back(describe(*e));
    if (const auto* d = e->get<StreamEvent::Done>()) out.done = d->response;
  }
  co_return out;
}

LlmResponse without_timings(LlmResponse r) {
  if (r.meta) {
    r.meta->duration_ms.reset();
    r.meta->first_token_ms.reset();
  }
  return r;
}

std::string body_text(const testing::RecordedRequest& request) { return request.text; }

}  // namespace qavo::llm::test

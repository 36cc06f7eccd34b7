#include "llm/anthropic/stream_reader.hpp"

#include <string>
#include <utility>
#include <vector>

#include "platform/http/sse_parser.hpp"
#include "platform/trace/log.hpp"

namespace qavo::llm::anthropic {
namespace {

constexpr std::string_view kStreamErrorPrefix = "Stream error: ";

// The transport words its failures "Stream error: ..." already; other
// sources get the prefix here so the receiver always sees one form.
std::string stream_error_text(const Error& error) {
  const std::string& message = error.message();
  if (message.starts_with(kStreamErrorPrefix)) return message;
  return std::string(kStreamErrorPrefix) + message;
}

}  // namespace

rt::Task<void> read_stream(transport::ByteStream body, rt::Sender<StreamEvent> tx,
                           StreamAssembler assembler) {
  http::SseParser parser;
  std::vector<http::SseEvent> events;
  std::vector<StreamEvent> items;
  for (;;) {
    std::optional<Expected<std::string>> chunk = co_await body.next();
    if (!chunk) co_return;  // the body ended
    events.clear();
    std::optional<std::string> failure;
    if (!*chunk) {
      failure = stream_error_text(chunk->error());
    } else if (Expected<void> fed = parser.feed(**chunk, events); !fed) {
      // Events completed before the overflow are still handled below.
      failure = std::string(kStreamErrorPrefix) + fed.error().message();
    }
    for (http::SseEvent& event : events) {
      items.clear();
      const StreamAssembler::Flow flow = assembler.on_data(event.data, items);
      for (StreamEvent& item : items) {
        auto sent = co_await tx.send(std::move(item));
        if (!sent) co_return;  // nobody listens any more
      }
      if (flow == StreamAssembler::Flow::Stop) co_return;
    }
    if (failure) {
      trace::error("{}", *failure);
      // A reply already complete stays complete; the failure is only logged.
      if (!assembler.done_sent()) {
        StreamEvent item = StreamEvent::Error{std::move(*failure)};
        co_await tx.send(std::move(item));
      }
      co_return;
    }
  }
}

}  // namespace qavo::llm::anthropic

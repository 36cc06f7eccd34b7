#pragma once
// A scripted HttpClient for tests: replies (or transport errors) are queued
// in advance and handed out in order, every request is recorded, and a
// streamed body is given as a list of chunks cut wherever the test likes.
//
//   auto http = std::make_shared<qavo::testing::FakeHttpClient>();
//   http->push_response(429, "slow down");
//   http->push_streaming(qavo::testing::FakeStream::ok(
//       qavo::testing::split_at("data: {}\n\n", {3, 4})));
//
// An exhausted queue answers with an error naming the fake, so a test that
// sends more requests than it scripted fails visibly.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/json/value.hpp"
#include "transport/http_client.hpp"

namespace qavo::testing {

namespace detail {
struct FakeHttpState;  // the queues and the record, in fake_http_client.cpp
}

// One request as the fake received it.
struct RecordedRequest {
  std::string url;
  transport::HeaderPairs headers;
  json::Ordered body;  // the text read back, for tests that look at single keys
  bool streaming = false;
  std::string text = {};  // the body exactly as sent
  // The shared body itself: alive while the call or an open byte stream
  // holds it (a stream holds its request's body, as a transfer does).
  std::weak_ptr<const std::string> sent = {};
};

// A scripted streaming reply: the head and the body's items in order.
struct FakeStream {
  std::uint16_t status = 200;
  std::optional<std::string> retry_after;
  std::string error_body;
  std::vector<Expected<std::string>> chunks;  // an Error item ends the stream as a failure
  std::optional<std::string> retry_after_ms = std::nullopt;
  bool stall = false;  // after the chunks the body stays silent until the reader gives up

  static FakeStream ok(std::vector<std::string> chunks);
  static FakeStream error(std::uint16_t status, std::string body,
                          std::optional<std::string> retry_after = std::nullopt);
};

// `text` cut before each of the given offsets (ascending, within the text).
std::vector<std::string> split_at(const std::string& text, const std::vector<std::size_t>& cuts);
// `text` in pieces of `size` bytes (the last may be shorter).
std::vector<std::string> split_every(const std::string& text, std::size_t size);

class FakeHttpClient final : public transport::HttpClient {
 public:
  FakeHttpClient();
  ~FakeHttpClient() override;
  FakeHttpClient(const FakeHttpClient&) = delete;
  FakeHttpClient& operator=(const FakeHttpClient&) = delete;

  void push_response(std::uint16_t status, std::string body,
                     std::optional<std::string> retry_after = std::nullopt);
  // A whole reply head and body as given (for the headers push_response has no room for).
  void push_reply(transport::HttpResponse reply);
  // A waiting request that never gets an answer, until the caller gives up.
  void push_silence();
  void push_error(Error error);
  void push_streaming(FakeStream stream);
  void push_streaming_error(Error error);

  // Every request so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // Scripted replies not yet handed out.
  std::size_t pending() const;
  // Byte streams handed out and not yet destroyed (connections still open).
  std::size_t open_streams() const;

  rt::Task<Expected<transport::HttpResponse>> post(std::string url, transport::HeaderPairs headers,
                                                   transport::BodyText body) override;
  rt::Task<Expected<transport::StreamingHttpResponse>> post_streaming(std::string url,
                                                                      transport::HeaderPairs headers,
                                                                      transport::BodyText body) override;

 private:
  // Shared with the byte streams handed out, which may outlive the client.
  std::shared_ptr<detail::FakeHttpState> state_;
};

}  // namespace qavo::testing

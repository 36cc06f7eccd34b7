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
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/error.hpp"
#include "transport/http_client.hpp"

namespace qavo::testing {

// One request as the fake received it.
struct RecordedRequest {
  std::string url;
  transport::HeaderPairs headers;
  json::Ordered body;
  bool streaming = false;
};

// A scripted streaming reply: the head and the body's items in order.
struct FakeStream {
  std::uint16_t status = 200;
  std::optional<std::string> retry_after;
  std::string error_body;
  std::vector<Expected<std::string>> chunks;  // an Error item ends the stream as a failure

  static FakeStream ok(std::vector<std::string> chunks) {
    FakeStream s;
    for (auto& c : chunks) s.chunks.emplace_back(std::move(c));
    return s;
  }
  static FakeStream error(std::uint16_t status, std::string body,
                          std::optional<std::string> retry_after = std::nullopt) {
    FakeStream s;
    s.status = status;
    s.error_body = std::move(body);
    s.retry_after = std::move(retry_after);
    return s;
  }
};

// `text` cut before each of the given offsets (ascending, within the text).
inline std::vector<std::string> split_at(const std::string& text, const std::vector<std::size_t>& cuts) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    out.push_back(text.substr(from, cut - from));
    from = cut;
  }
  out.push_back(text.substr(from));
  return out;
}

// `text` in pieces of `size` bytes (the last may be shorter).
inline std::vector<std::string> split_every(const std::string& text, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size(); i += size) out.push_back(text.substr(i, size));
  return out;
}

class FakeHttpClient final : public transport::HttpClient {
 public:
  void push_response(std::uint16_t status, std::string body) {
    std::lock_guard lock(state_->mutex);
    posts_.emplace_back(transport::HttpResponse{status, std::move(body)});
  }
  void push_error(Error error) {
    std::lock_guard lock(state_->mutex);
    posts_.emplace_back(std::unexpected(std::move(error)));
  }
  void push_streaming(FakeStream stream) {
    std::lock_guard lock(state_->mutex);
    streams_.emplace_back(std::move(stream));
  }
  void push_streaming_error(Error error) {
    std::lock_guard lock(state_->mutex);
    streams_.emplace_back(std::move(error));
  }

  // Every request so far, in arrival order.
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(state_->mutex);
    return requests_;
  }
  // Scripted replies not yet handed out.
  std::size_t pending() const {
    std::lock_guard lock(state_->mutex);
    return posts_.size() + streams_.size();
  }
  // Byte streams handed out and not yet destroyed (connections still open).
  std::size_t open_streams() const {
    std::lock_guard lock(state_->mutex);
    return state_->open_streams;
  }

  rt::Task<Expected<transport::HttpResponse>> post(std::string url, transport::HeaderPairs headers,
                                                   json::Ordered body) override {
    co_return take(posts_, {std::move(url), std::move(headers), std::move(body), false})
        .value_or(std::unexpected(Error("fake HTTP client: no scripted reply")));
  }

  rt::Task<Expected<transport::StreamingHttpResponse>> post_streaming(std::string url,
                                                                      transport::HeaderPairs headers,
                                                                      json::Ordered body) override {
    auto next = take(streams_, {std::move(url), std::move(headers), std::move(body), true});
    if (!next) co_return std::unexpected(Error("fake HTTP client: no scripted streaming reply"));
    if (auto* error = std::get_if<Error>(&*next)) co_return std::unexpected(std::move(*error));
    auto& script = std::get<FakeStream>(*next);
    transport::StreamingHttpResponse response;
    response.status = script.status;
    response.retry_after = std::move(script.retry_after);
    response.error_body = std::move(script.error_body);
    // Like the real transport, an error status carries a body-less stream.
    if (script.status >= 200 && script.status <= 299)
      response.byte_stream =
          transport::ByteStream(std::make_unique<Source>(state_, std::move(script.chunks)));
    co_return response;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::size_t open_streams = 0;
  };

  class Source final : public transport::ByteSource {
   public:
    Source(std::shared_ptr<State> state, std::vector<Expected<std::string>> items)
        : state_(std::move(state)), items_(items.begin(), items.end()) {
      std::lock_guard lock(state_->mutex);
      ++state_->open_streams;
    }
    ~Source() override {
      std::lock_guard lock(state_->mutex);
      --state_->open_streams;
    }
    rt::Task<std::optional<Expected<std::string>>> next() override {
      if (items_.empty()) co_return std::nullopt;
      auto item = std::move(items_.front());
      items_.pop_front();
      // Nothing follows a failed read.
      if (!item) items_.clear();
      co_return item;
    }

   private:
    std::shared_ptr<State> state_;
    std::deque<Expected<std::string>> items_;
  };

  // Records the request and takes the next scripted reply of the queue.
  template <class Item>
  std::optional<Item> take(std::deque<Item>& queue, RecordedRequest request) {
    std::lock_guard lock(state_->mutex);
    requests_.push_back(std::move(request));
    if (queue.empty()) return std::nullopt;
    Item item = std::move(queue.front());
    queue.pop_front();
    return item;
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::deque<Expected<transport::HttpResponse>> posts_;
  std::deque<std::variant<FakeStream, Error>> streams_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace qavo::testing

/*
 * Plays back queued HTTP replies and keeps a record of each request sent to it. Plain and
 * streaming replies wait in separate queues, so a test has to script them by kind, and each post
 * or post_streaming takes the front entry of its own queue after recording its request. A
 * successful streaming reply becomes a Source, which hands out the scripted items one at a time.
 * The client and its Sources share one mutex-guarded state through a shared_ptr, so a Source can
 * still lower the open-stream count after the client has gone.
 */
#include "support/fake_http_client.hpp"

#include <chrono>
#include <deque>
#include <mutex>
#include <utility>
#include <variant>

#include "platform/runtime/time.hpp"

namespace qavo::testing {

FakeStream FakeStream::ok(std::vector<std::string> chunks) {
  FakeStream s;
  for (auto& c : chunks) s.chunks.emplace_back(std::move(c));
  return s;
}

FakeStream FakeStream::error(std::uint16_t status, std::string body, std::optional<std::string> retry_after) {
  FakeStream s;
  s.status = status;
  s.error_body = std::move(body);
  s.retry_after = std::move(retry_after);
  return s;
}

// Each cut is an offset into the whole text, so a piece is cut - from bytes long. "data: {}\n\n"
// with cuts 3 and 4 gives "dat", "a" and ": {}\n\n". There is one piece more than there are cuts,
// and a repeated cut, or one at either end, yields an empty piece.
std::vector<std::string> split_at(const std::string& text, const std::vector<std::size_t>& cuts) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    out.push_back(text.substr(from, cut - from));
    from = cut;
  }
  out.push_back(text.substr(from));
  return out;
}

// `size` must be above zero, since the loop advances by it. Seven bytes with size 3 give pieces of
// 3, 3 and 1. Empty text gives no pieces, where split_at gives one empty piece.
std::vector<std::string> split_every(const std::string& text, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size(); i += size) out.push_back(text.substr(i, size));
  return out;
}

namespace detail {
// The mutex guards all the fields below, because open streams change the count while the client
// may be recording or being scripted.
struct FakeHttpState {
  mutable std::mutex mutex;
  std::size_t open_streams = 0;
  // nullopt: a request left without an answer.
  std::deque<std::optional<Expected<transport::HttpResponse>>> posts;
  std::deque<std::variant<FakeStream, Error>> streams;
  std::vector<RecordedRequest> requests;
};
}  // namespace detail

namespace {

// A wait that only the caller's cancellation ends (a day is past any test's bound).
rt::Task<void> silence() { co_await rt::sleep(std::chrono::hours(24)); }

// Its lifetime is what open_streams() measures: counted in when built, counted out when destroyed,
// whether or not the items were read to the end.
class Source final : public transport::ByteSource {
 public:
  Source(std::shared_ptr<detail::FakeHttpState> state, std::vector<Expected<std::string>> items, bool stall,
         transport::BodyText request_body)
      : state_(std::move(state)),
        items_(items.begin(), items.end()),
        stall_(stall),
        request_body_(std::move(request_body)) {
    std::lock_guard lock(state_->mutex);
    ++state_->open_streams;
  }
  ~Source() override {
    std::lock_guard lock(state_->mutex);
    --state_->open_streams;
  }
  rt::Task<std::optional<Expected<std::string>>> next() override {
    // The stall comes after the last item, so scripted chunks are delivered first. If the wait
    // does run out, the next check ends the body normally.
    if (items_.empty() && stall_) co_await silence();
    if (items_.empty()) co_return std::nullopt;
    // The item leaves the queue before it is tested, so an error is still returned once after the
    // clear below, and the following call finds an empty queue.
    auto item = std::move(items_.front());
    items_.pop_front();
    // Nothing follows a failed read.
    if (!item) items_.clear();
    co_return item;
  }

 private:
  std::shared_ptr<detail::FakeHttpState> state_;
  std::deque<Expected<std::string>> items_;
  bool stall_ = false;
  // Not read here: holding it keeps the request's weak `sent` pointer alive for as long as this
  // stream exists.
  transport::BodyText request_body_;
};

// A body that is not JSON (a transport test's own) is recorded as null.
RecordedRequest recorded(std::string url, transport::HeaderPairs headers, const transport::BodyText& body,
                         bool streaming) {
  // A null body is recorded as empty text, which does not parse and so also ends up as a JSON
  // null.
  std::string text = body ? *body : std::string();
  json::Ordered parsed = json::Ordered::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) parsed = nullptr;
  return {std::move(url), std::move(headers), std::move(parsed), streaming, std::move(text), body};
}

// Records the request and takes the next scripted reply of the queue.
template <class Item>
std::optional<Item> take(detail::FakeHttpState& state, std::deque<Item>& queue, RecordedRequest request) {
  // Recording and taking share one lock, so concurrent requests to the same queue are recorded in
  // the order in which they receive replies.
  std::lock_guard lock(state.mutex);
  // Recorded before the queue is checked, so a request that finds no reply still shows up in
  // requests().
  state.requests.push_back(std::move(request));
  if (queue.empty()) return std::nullopt;
  Item item = std::move(queue.front());
  queue.pop_front();
  return item;
}

}  // namespace

FakeHttpClient::FakeHttpClient() : state_(std::make_shared<detail::FakeHttpState>()) {}

FakeHttpClient::~FakeHttpClient() = default;

void FakeHttpClient::push_response(std::uint16_t status, std::string body,
                                   std::optional<std::string> retry_after) {
  std::lock_guard lock(state_->mutex);
  state_->posts.emplace_back(transport::HttpResponse{status, std::move(body), std::move(retry_after)});
}

void FakeHttpClient::push_reply(transport::HttpResponse reply) {
  std::lock_guard lock(state_->mutex);
  state_->posts.emplace_back(std::move(reply));
}

void FakeHttpClient::push_silence() {
  std::lock_guard lock(state_->mutex);
  // An empty inner optional marks silence. It is a queued entry like the others, so it counts in
  // pending() until a request takes it.
  state_->posts.emplace_back(std::nullopt);
}

void FakeHttpClient::push_error(Error error) {
  std::lock_guard lock(state_->mutex);
  state_->posts.emplace_back(std::unexpected(std::move(error)));
}

void FakeHttpClient::push_streaming(FakeStream stream) {
  std::lock_guard lock(state_->mutex);
  state_->streams.emplace_back(std::move(stream));
}

void FakeHttpClient::push_streaming_error(Error error) {
  std::lock_guard lock(state_->mutex);
  state_->streams.emplace_back(std::move(error));
}

std::vector<RecordedRequest> FakeHttpClient::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t FakeHttpClient::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->posts.size() + state_->streams.size();
}

std::size_t FakeHttpClient::open_streams() const {
  std::lock_guard lock(state_->mutex);
  return state_->open_streams;
}

rt::Task<Expected<transport::HttpResponse>> FakeHttpClient::post(std::string url,
                                                                 transport::HeaderPairs headers,
                                                                 transport::BodyText body) {
  // Two optionals are nested here: the outer one is empty when the queue was exhausted, the inner
  // one when the entry is a silence.
  auto next = take(*state_, state_->posts, recorded(std::move(url), std::move(headers), body, false));
  if (!next) co_return std::unexpected(Error("fake HTTP client: no scripted reply"));
  if (!*next) co_await silence();
  if (!*next) co_return std::unexpected(Error("fake HTTP client: the silent reply was waited out"));
  // The entry is moved out whole, so a scripted reply and a scripted transport error leave by this
  // same line.
  co_return std::move(**next);
}

rt::Task<Expected<transport::StreamingHttpResponse>> FakeHttpClient::post_streaming(
    std::string url, transport::HeaderPairs headers, transport::BodyText body) {
  auto next = take(*state_, state_->streams, recorded(std::move(url), std::move(headers), body, true));
  if (!next) co_return std::unexpected(Error("fake HTTP client: no scripted streaming reply"));
  // A scripted transport error fails the call itself, unlike an Error item among the chunks, which
  // the reader meets only while reading the body.
  if (auto* error = std::get_if<Error>(&*next)) co_return std::unexpected(std::move(*error));
  auto& script = std::get<FakeStream>(*next);
  transport::StreamingHttpResponse response;
  response.status = script.status;
  response.retry_after = std::move(script.retry_after);
  response.retry_after_ms = std::move(script.retry_after_ms);
  response.error_body = std::move(script.error_body);
  // Like the real transport, an error status carries a body-less stream.
  if (script.status >= 200 && script.status <= 299)
    response.byte_stream =
        transport::ByteStream(std::make_unique<Source>(state_, std::move(script.chunks), script.stall, body));
  // Outside 200 to 299 the scripted chunks are dropped and no Source is built, so a 429 leaves
  // open_streams() unchanged while a 204 raises it.
  co_return response;
}

}  // namespace qavo::testing

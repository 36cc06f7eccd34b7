#pragma once
// The transport under every model client: a JSON text sent by POST, and the
// reply either whole or as a stream of body bytes. Any status, 4xx and 5xx
// included, is a result; only a failure to get a reply is an error.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::transport {

// Request headers as (name, value) pairs, sent in this order.
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// The result of HttpClient::post.
struct HttpResponse {
  std::uint16_t status = 0;                        // as received
  std::string body;                                // the whole reply body
  std::optional<std::string> retry_after = {};     // raw `retry-after` value, when readable
  std::optional<std::string> retry_after_ms = {};  // raw `retry-after-ms` value, when readable
};

// Where a streamed body comes from; implemented by each transport.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The next chunk as received; an error item when reading failed; nullopt
  // at the end of the body.
  virtual rt::Task<std::optional<Expected<std::string>>> next() = 0;
};

// A reply body read as it arrives. Move-only; destroying it closes the
// connection. A default-made stream ends at once.
class ByteStream {
 public:
  ByteStream() = default;
  explicit ByteStream(std::unique_ptr<ByteSource> source) : source_(std::move(source)) {}

  // The next chunk, an error item, or nullopt at the end. The stream must
  // outlive the returned task (await it directly).
  rt::Task<std::optional<Expected<std::string>>> next();

 private:
  std::unique_ptr<ByteSource> source_;
};

// The result of HttpClient::post_streaming.
struct StreamingHttpResponse {
  std::uint16_t status = 0;                   // as received
  std::optional<std::string> retry_after;     // raw `retry-after` value, when readable
  std::optional<std::string> retry_after_ms;  // raw `retry-after-ms` value, when readable
  std::string error_body;                     // whole body for a status outside 200..299
  ByteStream byte_stream;                     // the body for 200..299; ends at once otherwise
};

// A request body's text, shared and never changed once written. A
// transport holds it for as long as it may still read it, which can be past
// the end of the task that sent it (a streamed reply, a cancelled call); a
// null body is the empty text.
using BodyText = std::shared_ptr<const std::string>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // POSTs `body`, compact JSON text, as it is (application/json) with
  // `headers` in order and reads the whole reply. The text is sent without
  // a copy: a retried call sends the one body of its request again.
  virtual rt::Task<Expected<HttpResponse>> post(std::string url, HeaderPairs headers, BodyText body) = 0;

  // The same request; the reply head is returned as soon as it arrives.
  virtual rt::Task<Expected<StreamingHttpResponse>> post_streaming(std::string url, HeaderPairs headers,
                                                                   BodyText body) = 0;
};

// `text` as a body of its own, for a caller that keeps no buffers.
inline BodyText shared_text(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// A configured endpoint with trailing slashes and any trailing "/v1"
// segments removed: the clients append their own API paths.
std::string normalize_base_url(std::string_view url);

// A received status as the clients read it: below 100 or above 999 is 500.
std::uint16_t normalize_status(std::uint16_t status);

// A status as messages write it: "429 Too Many Requests", or
// "529 <unknown status code>" for a code without a standard phrase.
std::string status_display(std::uint16_t status);

}  // namespace qavo::transport

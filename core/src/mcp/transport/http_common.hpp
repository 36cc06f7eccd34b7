#pragma once
// What the two HTTP transports and the token exchange share: URL shaping,
// the client with its default headers, body texts and the reading of an
// event stream through the platform's server-sent-event splitter.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "jsonrpc/message.hpp"
#include "mcp/protocol.hpp"
#include "mcp/transport/incoming.hpp"
#include "platform/base/error.hpp"
#include "platform/http/client.hpp"
#include "platform/http/headers.hpp"
#include "platform/http/sse_parser.hpp"
#include "platform/http/streaming_response.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::mcp::detail {

// Bound of one event's data of an event stream (its lines may add their
// field's name) and of a JSON body: the one message bound of every
// transport, so a stream that never ends its event cannot grow a buffer
// without limit.
inline constexpr std::size_t kMaxEventBytes = jsonrpc::kMaxMessageBytes;
// The error of a message over that bound.
Error too_long_error();
// The error of an event stream that failed: a message over the bound says
// so; anything else is "SSE stream error" over its cause.
Error stream_error(Error cause);
// A body or event that is no JSON-RPC 2.0 response: kNotAResponse, in the
// context "Failed to parse JSON-RPC response".
inline constexpr std::string_view kNotAResponse = "not a JSON-RPC 2.0 response";
Error not_a_response();

// The ids of the requests a transport sends on its own (the handshake of a
// renewed session), apart from the client's, which count up from 1.
inline constexpr std::uint64_t kOwnIdBase = std::uint64_t{1} << 62;

// Both listeners: the notification channel's capacity, and the delays
// between attempts to open the event stream (doubling up to the maximum).
inline constexpr std::size_t kNotificationCapacity = 256;
inline constexpr std::uint64_t kFirstDelayMs = 500;
inline constexpr std::uint64_t kMaxDelayMs = 30000;
// How long a connect waits for the server's event stream to open (the
// request time limit bounds it too): over HTTP+SSE for its endpoint, over
// streamable HTTP for the listener a server's own messages come on.
inline constexpr std::chrono::milliseconds kStreamOpenWait = std::chrono::seconds(10);

// The request time limit as a duration (very large values are capped, so
// that no clock arithmetic overflows).
std::chrono::milliseconds time_limit(std::uint64_t secs);

// `url` without its trailing slashes.
std::string trim_trailing_slashes(std::string url);
// `base` with `suffix` appended to its path: before a query or fragment.
std::string with_path_suffix(std::string_view base, std::string_view suffix);

// The client of one transport: "content-type: application/json" and then
// each configured header, a later one replacing an earlier one of the same
// name whatever its case; a header that is not a valid name or value is
// left out. Without a time limit an exchange may last as long as its body
// flows. `head_with_body`: see http::ClientOptions.
Expected<std::shared_ptr<http::Client>> build_client(const std::map<std::string, std::string>& headers,
                                                     std::optional<std::chrono::milliseconds> time_limit,
                                                     bool head_with_body = false);

// Warns (naming the host only) when the headers hold a credential
// ("Authorization", whatever its case) that would go over plain http to a
// host that is not loopback.
void warn_if_credentials_exposed(std::string_view url, const std::map<std::string, std::string>& headers);

// A body as text: ISO-8859-1 when the content type names it, otherwise
// UTF-8 with ill-formed bytes replaced.
std::string body_text(const http::Headers& headers, std::string_view bytes);

// How reading an event stream ended.
enum class StreamEnd {
  Finished,  // the body ended
  Stopped,   // the handler asked to stop, or `alive` turned false
};

// Reads `response`'s body as an event stream and hands every complete event
// to `on_event`, which yields false to stop. After each piece, a false
// `alive` (when given) stops the reading. Fails with the transfer's error,
// or too_long_error() when an event's data passes kMaxEventBytes (or a line
// that bound and its field's name).
// `answer`: the stream is one answer, which ends soon after the event the
// handler stopped at; its rest is left to the transfer to drop, so that the
// connection is kept (see http::StreamingResponse::discard_rest). Otherwise
// a stopped stream is abandoned and its connection closed.
using EventHandler = std::function<rt::Task<bool>(http::SseEvent)>;
rt::Task<Expected<StreamEnd>> read_events(http::StreamingResponse response, EventHandler on_event,
                                          std::shared_ptr<const std::atomic<bool>> alive,
                                          bool answer = false);

// The handshake the client ran over a transport, kept so that a new session
// (the server restarted, dropped its stream or ended the session) is opened
// the same way before any other call goes to it.
class Handshake {
 public:
  // Notes what passes when it is the handshake's.
  void note(const JsonRpcRequest& request);
  void note(const JsonRpcNotification& notification);
  // The initialize request with `id`, and the notification that ends the
  // handshake; nullopt until the client has run one.
  std::optional<std::pair<std::string, std::string>> replay(std::uint64_t id) const;
  // True once the client's handshake has passed.
  bool done() const;

 private:
  mutable std::mutex mu_;
  std::optional<JsonRpcRequest> initialize_;
  std::optional<std::string> initialized_;
};

// The body of a whole JSON answer, at most kMaxEventBytes.
rt::Task<Expected<std::string>> read_body(http::StreamingResponse response);

}  // namespace qavo::mcp::detail

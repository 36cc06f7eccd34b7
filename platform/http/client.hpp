#pragma once
// An asynchronous HTTP/1.1 client with its own pool of connections (TLS with
// the system's trust store). Copies of a Client share its pool; two clients
// built separately never share a connection. All transfers run on one
// background thread of their own; awaiting a result never holds a runtime
// thread.
//
// In a child made by fork, a Client made before the fork fails every request
// (its connections are the parent's); a Client made in the child has its own.
//
// Cancelling an awaiting coroutine (its cancellation slot, as rt::timeout and
// rt::with_cancel do) ends the wait with operation_aborted and abandons the
// transfer at once, closing its connection.
#include <memory>

#include "platform/base/error.hpp"
#include "platform/http/client_options.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/http/streaming_response.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::http {

namespace detail {
struct ClientState;
}

class Client {
 public:
  // Fails when the options are unusable (an invalid default header) or the
  // connection pool cannot be made.
  static Expected<Client> build(ClientOptions options);

  // Sends the request and reads the whole response. Any status is a
  // response; errors are transport failures with the library's message
  // (before or while reading the body) and invalid requests.
  rt::Task<Expected<Response>> send(Request request) const;

  // Sends the request and gives the response once its head has arrived; the
  // body follows through the StreamingResponse. `max_body_bytes` is not used
  // here (see StreamingResponse::read_all).
  rt::Task<Expected<StreamingResponse>> send_streaming(Request request) const;

  const ClientOptions& options() const;

 private:
  explicit Client(std::shared_ptr<detail::ClientState> state) : state_(std::move(state)) {}
  static rt::Task<Expected<StreamingResponse>> send_streamed(std::shared_ptr<const detail::ClientState> state,
                                                             Request request);
  std::shared_ptr<detail::ClientState> state_;
};

}  // namespace qavo::http

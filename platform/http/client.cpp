/*
 * Turns requests into transfer plans, hands them to the driver and awaits the outcome. Both ways
 * of sending build the plan first, put the sending ends of their channels into it, start the
 * transfer and hold a link to it while they wait. A whole response arrives as one value; a
 * streamed one brings its head first, then body pieces through a channel of their own. The plan
 * holds the client state too, which keeps options and pool alive.
 */
#include "platform/http/client.hpp"

#include <curl/curl.h>

#include <algorithm>

#include "platform/base/try.hpp"
#include "platform/http/detail/client_state.hpp"
#include "platform/http/detail/driver.hpp"
#include "platform/http/detail/transfer_plan.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/oneshot.hpp"

namespace qavo::http {
namespace {

Expected<std::unique_ptr<detail::TransferPlan>> make_plan(std::shared_ptr<const detail::ClientState> state,
                                                          Request req) {
  // Its connections are the parent's: an exchange on one would end the
  // parent's, or take the parent's reply.
  if (!state->pool->made_here())
    return std::unexpected(Error("an HTTP client made before this process forked cannot be used in it"));
  const auto& limit = state->options.total_timeout;
  // libcurl takes a timeout of 0 to mean no limit, so a limit of 0 ms or less is answered here,
  // with the message of a real timeout.
  if (limit && limit->count() <= 0)
    return std::unexpected(Error(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)));
  auto plan = std::make_unique<detail::TransferPlan>();
  const std::optional<std::string_view> content_type =
      req.body ? std::optional<std::string_view>(req.body->content_type) : std::nullopt;
  // Has to come before the next line, which moves the state away.
  plan->head = QAVO_TRY(state->heads.get(state->options, req.headers, content_type));
  plan->client = std::move(state);
  plan->method = req.method;
  plan->url = std::move(req.url);
  if (req.body) {
    // When a shared body is set it is the one sent, and `bytes` is ignored.
    if (req.body->shared) {
      plan->shared_body = std::move(req.body->shared);
    } else {
      plan->body = std::move(req.body->bytes);
    }
  }
  plan->max_body_bytes = req.max_body_bytes;
  return plan;
}

// The exchanges run as free coroutines holding the client state, so a task
// stays valid when the Client it came from is gone before it starts.
rt::Task<Expected<Response>> send_whole(std::shared_ptr<const detail::ClientState> state, Request request) {
  auto plan = QAVO_CO_TRY(make_plan(std::move(state), std::move(request)));
  auto [tx, rx] = rt::oneshot<Expected<Response>>();
  plan->whole.emplace(std::move(tx));
  // Abandons the transfer if this wait is cancelled.
  detail::TransferLink link = detail::start_transfer(std::move(plan), nullptr);
  std::optional<Expected<Response>> out = co_await rx.recv();
  // The outcome is in, so the link must not abandon the transfer when it goes out of scope.
  link.release();
  if (!out) co_return std::unexpected(Error("the transfer ended without a response"));
  co_return std::move(*out);
}

}  // namespace

Expected<Client> Client::build(ClientOptions options) {
  // Checked once here, before a pool is made, so a bad default header fails the build.
  for (const auto& h : options.default_headers) QAVO_TRY(detail::check_header(h));
  if (options.user_agent) QAVO_TRY(detail::check_header(Header{"User-Agent", *options.user_agent}));
  auto pool = QAVO_TRY(detail::ConnectionPool::create());
  return Client(std::make_shared<detail::ClientState>(std::move(options), std::move(pool)));
}

const ClientOptions& Client::options() const { return state_->options; }

rt::Task<Expected<Response>> Client::send(Request request) const {
  return send_whole(state_, std::move(request));
}

rt::Task<Expected<StreamingResponse>> Client::send_streaming(Request request) const {
  return send_streamed(state_, std::move(request));
}

// A member only to reach StreamingResponse's constructor; like send_whole it
// holds the client state, not the Client.
rt::Task<Expected<StreamingResponse>> Client::send_streamed(std::shared_ptr<const detail::ClientState> state,
                                                            Request request) {
  // Read before the state is moved into the plan; a limit of 0 becomes 1 byte.
  const std::size_t bound = std::max<std::size_t>(1, state->options.max_buffered_bytes);
  auto plan = QAVO_CO_TRY(make_plan(std::move(state), std::move(request)));
  auto [head_tx, head_rx] = rt::oneshot<Expected<detail::Head>>();
  // The channel itself has no limit: the bound is in `flow`, which the plan's outlet and the link
  // share.
  auto [chunk_tx, chunk_rx] = rt::unbounded_channel<Expected<std::string>>();
  auto flow = std::make_shared<detail::FlowControl>(bound);
  plan->stream.emplace(detail::StreamOutlet{std::move(head_tx), std::move(chunk_tx), flow});
  detail::TransferLink link = detail::start_transfer(std::move(plan), std::move(flow));
  std::optional<Expected<detail::Head>> head = co_await head_rx.recv();
  if (!head) co_return std::unexpected(Error("the transfer ended without a response"));
  if (!*head) {
    link.release();
    co_return std::unexpected(std::move(*head).error());
  }
  // The link moves into the response, so the transfer outlives this coroutine while its body is
  // read.
  co_return StreamingResponse((*head)->status, std::move((*head)->headers), std::move(chunk_rx),
                              std::move(link));
}

}  // namespace qavo::http

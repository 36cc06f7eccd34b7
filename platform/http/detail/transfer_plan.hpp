#pragma once
// Everything the transfer strand needs to run one exchange, and where its
// outcome goes. Built on the caller's thread; owned by the transfer strand
// from then on.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/error.hpp"
#include "platform/http/detail/client_state.hpp"
#include "platform/http/detail/transfer_link.hpp"
#include "platform/http/headers.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/oneshot.hpp"

namespace qavo::http::detail {

// The final response head of a streamed exchange.
struct Head {
  std::uint16_t status = 0;
  Headers headers;
};

// Where a streamed exchange delivers: the head once, then the body's pieces
// (an error item last when the transfer fails); the channel closes at the end.
struct StreamOutlet {
  rt::OneshotSender<Expected<Head>> head;
  rt::UnboundedSender<Expected<std::string>> chunks;
  std::shared_ptr<FlowControl> flow;
};

struct TransferPlan {
  std::shared_ptr<const ClientState> client;  // options and connection pool
  Method method = Method::Get;
  std::string url;
  std::shared_ptr<const RequestHead> head;  // merged with the defaults, content type included
  std::optional<std::string> body;
  // Sent in place of `body` when set; held until the transfer is done with it.
  std::shared_ptr<const std::string> shared_body;
  std::optional<std::size_t> max_body_bytes;

  // Exactly one of the two.
  std::optional<rt::OneshotSender<Expected<Response>>> whole;
  std::optional<StreamOutlet> stream;
};

}  // namespace qavo::http::detail

#pragma once
// The links to a supervisor: the TransportLayer interface, the settings a
// client is built from, and the time limits of the links.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "jsonrpc/message.hpp"
#include "platform/runtime/task.hpp"
#include "vtq/error.hpp"
#include "vtq/protocol.hpp"

namespace qavo::vtq {

// One link. Shared between tasks: every operation may run concurrently.
class TransportLayer {
 public:
  virtual ~TransportLayer() = default;
  virtual rt::Task<VtqResult<VtqResponse>> send_request(VtqRequest request) const = 0;
  virtual rt::Task<VtqResult<void>> send_notification(VtqNotification notification) const = 0;
  virtual rt::Task<VtqResult<void>> close() const = 0;
  // True once the link can carry no more responses (the reader of a
  // WebSocket or child-process link has ended); then every request fails at
  // once.
  virtual bool lost() const { return false; }
};

// The credential. The forms that carry no key or token are sent like no
// authentication at all.
struct AuthMethod {
  struct ApiKey {
    std::string key;
  };
  struct BearerToken {
    std::string token;
  };
  struct None {};
  std::variant<ApiKey, BearerToken, None> kind;
};

struct AuthConfig {
  AuthMethod method;
};

// The supervisor settings, one of five links.
struct Transport {
  struct Stdio {
    std::string program;
    std::vector<std::string> args;
  };
  struct Http {
    std::string url;
    std::optional<AuthConfig> auth;
  };
  struct WebSocket {
    std::string url;
    std::optional<AuthConfig> auth;
  };
  struct Grpc {
    std::string endpoint;
    std::optional<AuthConfig> auth;
  };
  struct UnixSocket {
    std::string path;
  };
  std::variant<Stdio, Http, WebSocket, Grpc, UnixSocket> kind;
};

// The time limits of the links. The defaults are the protocol's; tests pass
// shorter ones.
struct LinkLimits {
  // A reply on the WebSocket and child-process links, counted once the
  // message is out.
  std::chrono::milliseconds reply{10'000};
  // One HTTP exchange, connection included.
  std::chrono::milliseconds http_exchange{30'000};
  // Opening a WebSocket connection, and the handshake request on every link.
  std::chrono::milliseconds handshake{10'000};
  // Writing one message on the WebSocket and child-process links: a peer
  // that stops reading would hold every later send. Past this a WebSocket
  // connection is closed; a child-process send fails.
  std::chrono::milliseconds send{10'000};
  // The longest message read from the supervisor on every link; the request
  // a longer answer is for fails at once, saying so.
  std::size_t message = jsonrpc::kMaxMessageBytes;
};

}  // namespace qavo::vtq

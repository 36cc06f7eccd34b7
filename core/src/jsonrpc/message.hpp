#pragma once
// What the JSON-RPC 2.0 links (the supervisor's and the tool servers') share
// about an incoming message: which of the three kinds it is, the answer to a
// request of the peer that this side does not serve, the one size bound of a
// message, and the id of a message too long to be read whole.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/node.hpp"

namespace qavo::jsonrpc {

// The longest message read from a peer, on every link: a longer one fails
// the request it answers (when its id can be told) and is dropped.
inline constexpr std::size_t kMaxMessageBytes = 32 * 1024 * 1024;

enum class Kind {
  Response,      // an id and no method: the answer to one of our requests
  Request,       // a method and an id: the peer asks us something
  Notification,  // a method and no id (or a null id)
  Invalid,       // not an object, or a "jsonrpc" other than "2.0"
};

struct Shape {
  Kind kind = Kind::Invalid;
  // Response and Request, and an Invalid object that has one: within the
  // message.
  const json::Node* id = nullptr;
  std::string_view method;  // Request and Notification
};

// A message with a method is never a response, whatever its id: a peer's
// request that reuses the id of one of ours must not end our wait.
Shape classify(const json::Node& message);

// The answer to the peer's request `method` (its id as the message gave
// it): an empty result to "ping", "Method not found" (-32601) to anything
// else. Compact JSON, no line feed.
std::string answer_request(const json::Node& id, std::string_view method);

// The id of a message from its first bytes only (a message over the bound
// keeps just its head): a top-level "id" member that is a number or a string
// and comes before the head ends, as its JSON text; nullopt otherwise.
std::optional<std::string> id_in_head(std::string_view head);

// The JSON text of an id node (a number or a string), the form the tables
// key the requests by.
std::string id_text(const json::Node& id);

}  // namespace qavo::jsonrpc

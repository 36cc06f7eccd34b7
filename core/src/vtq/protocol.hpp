#pragma once
// The messages of the supervisor protocol (JSON-RPC 2.0; the agent is always
// the client): envelopes, handshake records, events and decisions, with their
// wire forms and the rule by which a response is evaluated.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/in.hpp"
#include "platform/json/value.hpp"
#include "vtq/error.hpp"

namespace qavo::vtq {

inline constexpr std::string_view kProtocolVersion = "2.0";
inline constexpr std::string_view kFramework = "qavo-vtq";
inline constexpr std::string_view kFrameworkVersion = "2.0.2";
inline constexpr std::string_view kMethodHandshake = "vtq/handshake";
inline constexpr std::string_view kMethodEvent = "vtq/event";

using JsonObject = std::map<std::string, json::Value>;

// A call that expects one response; `id` is a fresh version-4 UUID.
struct VtqRequest {
  static VtqRequest make(std::string method, json::Value params);
  std::string jsonrpc;
  std::string id;
  std::string method;
  json::Value params;
};

// A one-way message.
struct VtqNotification {
  static VtqNotification make(std::string method, json::Value params);
  std::string jsonrpc;
  std::string method;
  json::Value params;
};

// Compact JSON text, keys in the order jsonrpc, id, method, params.
std::string to_text(const VtqRequest& r);
std::string to_text(const VtqNotification& n);

struct VtqErrorObject {
  std::int32_t code = 0;
  std::string message;
  std::optional<json::Value> data;
};

struct VtqResponse {
  std::string jsonrpc;
  std::string id;
  std::optional<json::Value> result;  // null counts as absent
  std::optional<VtqErrorObject> error;
};

// Reads one response from text (nothing but whitespace may follow it).
json::Expected<VtqResponse> read_response(std::string_view text);

struct AgentInfo {
  std::string framework{kFramework};
  std::string version{kFrameworkVersion};
  std::vector<std::string> capabilities{"pre_action", "post_action", "pre_prompt", "query", "batch"};
};

struct HandshakeRequest {
  std::string protocol_version{kProtocolVersion};
  AgentInfo agent_info;
  std::string session_id;
  std::string agent_id;
};
json::Value to_value(const HandshakeRequest& h);

struct HarnessInfo {
  std::string name;
  std::string version;
  std::vector<std::string> capabilities;
};

struct HarnessConfig {
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> batch_size;
  std::optional<std::uint32_t> max_depth;
};

struct HandshakeResponse {
  std::string protocol_version;
  HarnessInfo harness_info;
  std::optional<std::string> session_token;
  std::optional<HarnessConfig> config;
};

enum class EventType {
  Handshake,
  PreAction,
  PostAction,
  PrePrompt,
  PostResponse,
  SessionStart,
  SessionEnd,
  Error,
  Query,
  Heartbeat,
};
constexpr std::array<std::string_view, 10> json_names(EventType) {
  return {"handshake",     "pre_action",  "post_action", "pre_prompt", "post_response",
          "session_start", "session_end", "error",       "query",      "heartbeat"};
}
// The kinds answered with a decision, and so sent as requests.
bool is_awaited(EventType type);

struct VtqEvent {
  EventType event_type = EventType::Heartbeat;
  std::string session_id;
  std::string agent_id;
  std::string timestamp;  // RFC 3339, UTC as "+00:00"
  std::uint32_t depth = 0;
  json::Value payload;
  std::optional<JsonObject> metadata;
};
json::Value to_value(const VtqEvent& e);

struct Decision {
  struct Allow {
    std::optional<json::Value> modified_payload;
    std::optional<JsonObject> metadata;
  };
  struct Block {
    std::string reason;
    std::optional<JsonObject> metadata;
  };
  struct Modify {
    json::Value modified_payload;  // null is a value here
    std::optional<JsonObject> metadata;
  };
  struct Defer {
    std::uint64_t retry_after_ms = 0;
    std::optional<std::string> reason;
  };
  struct Escalate {
    std::string reason;
    std::optional<std::string> escalation_target;
  };
  std::variant<Allow, Block, Modify, Defer, Escalate> kind;
};
// The form for logs: the variant, then both fields by name, e.g.
// `Block { reason: "no", metadata: None }`.
std::string log_text(const Decision& d);

json::Status read_json(json::In in, VtqErrorObject& e);
json::Status read_json(json::In in, VtqResponse& r);
json::Status read_json(json::In in, HarnessInfo& h);
json::Status read_json(json::In in, HarnessConfig& c);
json::Status read_json(json::In in, HandshakeResponse& h);
json::Status read_json(json::In in, Decision& d);

// The evaluation of a response: an error object fails with Protocol
// "<failed_prefix>: <message>", a missing result with Protocol "Missing
// result", an unreadable result with Serialization.
VtqResult<HandshakeResponse> evaluate_handshake(VtqResponse response);
VtqResult<Decision> evaluate_event(VtqResponse response);

}  // namespace qavo::vtq

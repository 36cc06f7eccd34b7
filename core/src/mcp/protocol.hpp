#pragma once
// The JSON shapes of the tool-server conversation: the JSON-RPC 2.0
// envelopes, the records of the handshake, the tool listing and the tool
// call, and the typed form of a server notification. Records are read
// strictly (unknown keys skipped, required keys enforced, null is absent for
// optional members) and written compactly in declaration order; request
// parameters are built as a free-form value, so their keys come out sorted.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/json/in.hpp"
#include "platform/json/node.hpp"
#include "platform/json/value.hpp"

namespace qavo::mcp {

// ---- JSON-RPC envelopes ----

struct JsonRpcRequest {
  JsonRpcRequest() = default;
  JsonRpcRequest(std::uint64_t id, std::string method, std::optional<json::Value> params = std::nullopt)
      : id(id), method(std::move(method)), params(std::move(params)) {}

  std::string jsonrpc = "2.0";
  std::uint64_t id = 0;
  std::string method;
  std::optional<json::Value> params;  // omitted when absent
  // The params already written as compact JSON, which go out in place of
  // `params` when not empty: a tool call's are (see to_text(CallToolParams)),
  // as building a free-form value only to write it cost an allocation per
  // member.
  std::string params_text;
};

struct JsonRpcNotification {
  JsonRpcNotification() = default;
  explicit JsonRpcNotification(std::string method, std::optional<json::Value> params = std::nullopt)
      : method(std::move(method)), params(std::move(params)) {}

  std::string jsonrpc = "2.0";
  std::string method;
  std::optional<json::Value> params;
};

struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<json::Value> data;
};

struct JsonRpcResponse {
  std::string jsonrpc;
  std::optional<std::uint64_t> id;
  std::optional<json::Value> result;
  std::optional<JsonRpcError> error;
};

// A message as it came with its parse, which views the text: the two stay
// together and in place (held by shared_ptr, never moved once parsed).
struct RawMessage {
  std::string text;
  json::Document doc;
};

// A response whose "result" was left where it stands in the message's parse
// instead of being copied into a free-form value: a tool call's result is
// read from there straight into its record. A transport that did not keep
// the text gives the result as a value, in `response`.
struct KeptResponse {
  JsonRpcResponse response;  // its `result` empty when `result_node` is set
  std::shared_ptr<const RawMessage> message;
  const json::Node* result_node = nullptr;  // within message->doc; never a null value
};

// ---- handshake ----

struct RootsCapability {
  bool list_changed = false;
};
struct SamplingCapability {};

struct ClientCapabilities {
  std::optional<RootsCapability> roots;
  std::optional<SamplingCapability> sampling;
};

struct ClientInfo {
  std::string name;
  std::string version;
};

struct InitializeParams {
  std::string protocol_version;
  ClientCapabilities capabilities;
  ClientInfo client_info;
};

struct ToolsCapability {
  bool list_changed = false;
};
struct ResourcesCapability {
  bool subscribe = false;
  bool list_changed = false;
};
struct PromptsCapability {
  bool list_changed = false;
};
struct LoggingCapability {};

struct ServerCapabilities {
  std::optional<ToolsCapability> tools;
  std::optional<ResourcesCapability> resources;
  std::optional<PromptsCapability> prompts;
  std::optional<LoggingCapability> logging;
};

struct ServerInfo {
  std::string name;
  std::string version;
};

struct InitializeResult {
  std::string protocol_version;
  ServerCapabilities capabilities;
  ServerInfo server_info;
};

// ---- tools ----

struct McpTool {
  std::string name;
  std::optional<std::string> description;
  json::Value input_schema;  // any value, null included, as the server sent it

  bool operator==(const McpTool&) const = default;
};

struct ListToolsResult {
  std::vector<McpTool> tools;
  std::optional<std::string> next_cursor;  // another page follows
  // The entries left out for a key that an object in them repeats (a
  // free-form copy would keep one of the two silently): the entry's name as
  // given ("" when it has none) and the key.
  std::vector<std::pair<std::string, std::string>> repeated;
};

struct CallToolParams {
  std::string name;
  std::optional<json::Value> arguments;  // omitted when absent; a present null is written
};

struct ResourceContent {
  std::string uri;
  std::optional<std::string> mime_type;
  std::optional<std::string> text;
  std::optional<std::string> blob;
};

struct ToolContent {
  struct Text {
    std::string text;
  };
  struct Image {
    std::string data;
    std::string mime_type;
  };
  struct Resource {
    ResourceContent resource;
  };
  // The kinds this client does not carry to the model, kept as what a note
  // on them needs: a link's name and URI, an audio clip's type.
  struct ResourceLink {
    std::string uri;
    std::optional<std::string> name;
  };
  struct Audio {
    std::optional<std::string> mime_type;
  };
  // Any other kind a newer server sends.
  struct Other {
    std::string type;
  };
  std::variant<Text, Image, Resource, ResourceLink, Audio, Other> kind;
};

struct CallToolResult {
  std::vector<ToolContent> content;
  bool is_error = false;
  // "structuredContent": the result as a JSON value, which a server with an
  // output schema may send with no blocks at all.
  std::optional<json::Value> structured_content;
};

// A resource descriptor; held by the client, never exchanged.
struct McpResource {
  std::string uri;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
};

// ---- server notifications ----

struct McpNotification {
  struct ToolsListChanged {};
  struct ResourcesListChanged {};
  struct PromptsListChanged {};
  struct Progress {
    std::string progress_token;
    double progress = 0;
    std::optional<double> total;
  };
  struct LogMessage {
    std::string level;
    std::optional<std::string> logger;
    json::Value data;
  };
  struct Unknown {
    std::string method;
    std::optional<json::Value> params;
  };
  using Kind =
      std::variant<ToolsListChanged, ResourcesListChanged, PromptsListChanged, Progress, LogMessage, Unknown>;

  // Never fails: members of the wrong type take their defaults, and a
  // progress or log notification without params is Unknown.
  static McpNotification from_json_rpc(const JsonRpcNotification& notification);

  Kind kind;
};

// ---- writing ----

// Compact JSON text, members in declaration order, absent optionals omitted.
std::string to_text(const JsonRpcRequest& request);
std::string to_text(const JsonRpcNotification& notification);
// "params" values: free-form, so keys are sorted at every level.
json::Value to_value(const InitializeParams& params);
json::Value to_value(const CallToolParams& params);
// The text json::dump(to_value(params)) gives, written straight.
std::string to_text(const CallToolParams& params);

// ---- reading ----

json::Status read_json(json::In in, JsonRpcNotification& n);
json::Status read_json(json::In in, JsonRpcError& e);
json::Status read_json(json::In in, JsonRpcResponse& r);
json::Status read_json(json::In in, KeptResponse& r);  // as JsonRpcResponse's, the result left in place
json::Status read_json(json::In in, ToolsCapability& c);
json::Status read_json(json::In in, ResourcesCapability& c);
json::Status read_json(json::In in, PromptsCapability& c);
json::Status read_json(json::In in, LoggingCapability& c);
json::Status read_json(json::In in, ServerCapabilities& c);
json::Status read_json(json::In in, ServerInfo& s);
json::Status read_json(json::In in, InitializeResult& r);
json::Status read_json(json::In in, McpTool& t);
json::Status read_json(json::In in, ListToolsResult& r);
json::Status read_json(json::In in, ResourceContent& r);
json::Status read_json(json::In in, ToolContent::Text& c);
json::Status read_json(json::In in, ToolContent::Image& c);
json::Status read_json(json::In in, ToolContent::Resource& c);
json::Status read_json(json::In in, ToolContent::ResourceLink& c);
json::Status read_json(json::In in, ToolContent::Audio& c);
json::Status read_json(json::In in, ToolContent& c);
json::Status read_json(json::In in, CallToolResult& r);

// Reading from a line, an event's data or a response body.
Expected<JsonRpcResponse> read_response(std::string_view text);
// The same from the document already parsed from `text` (parsed once).
Expected<JsonRpcResponse> read_response(const json::Document& doc, std::string_view text);
Expected<JsonRpcNotification> read_notification(std::string_view text);
// The same as read_response (the same errors), from a parsed message that is
// kept with the result.
Expected<KeptResponse> read_kept_response(std::shared_ptr<const RawMessage> message);
// A kept response with its result as a free-form value, as read_response
// gives it.
JsonRpcResponse to_response(KeptResponse kept);
// Reading a response's "result".
Expected<InitializeResult> read_initialize_result(const json::Value& result);
// The protocol revisions this client speaks: the one it asks for and those
// published since, whose methods it uses alike. A server that answers
// `initialize` with another one is refused, naming it (the client cannot
// follow a revision it does not know).
inline constexpr std::array<std::string_view, 4> kKnownProtocolVersions = {"2024-11-05", "2025-03-26",
                                                                           "2025-06-18", "2025-11-25"};
Expected<void> check_protocol_version(std::string_view answered, std::string_view asked);
Expected<ListToolsResult> read_list_tools_result(const json::Value& result);
// The same, read where the result stands in the message, which still shows
// a key given twice.
Expected<ListToolsResult> read_list_tools_result(const json::Node& result);
Expected<CallToolResult> read_call_tool_result(const json::Value& result);
// The same from a kept response's result: the same record, or the same
// error, as from its free-form value.
Expected<CallToolResult> read_call_tool_result(const json::Node& result);

}  // namespace qavo::mcp

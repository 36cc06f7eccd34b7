/*
 * Converts JSON-RPC and MCP messages between their structs and JSON. Outgoing messages are
 * appended directly to a string by append_envelope; incoming ones go through the read_json
 * overloads, which nest from the envelope down to single content blocks, behind read functions
 * that turn a json error into an Error. A response can be read in two steps: read_kept_response
 * leaves the result in the parsed message, and the overloads taking a json::Node then read it from
 * there. That route still sees repeated keys, which a json::Value cannot hold.
 */
#include "mcp/protocol.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "mcp/peer_text.hpp"
#include "platform/json/record.hpp"
#include "platform/json/write.hpp"

namespace qavo::mcp {
namespace {

// The order is fixed by read_json for ToolContent, which switches on the position in this list: 2
// is "resource", 4 is "audio". A sixth name without a case of its own would fall into the default
// branch and be read as audio.
constexpr std::array<std::string_view, 5> kContentNames = {"text", "image", "resource", "resource_link",
                                                           "audio"};
constexpr json::TagSpec kContentTag{"type", "internally tagged enum ToolContent", kContentNames};

template <class T>
Expected<T> from_text(std::string_view text) {
  auto r = json::from_text<T>(text);
  if (!r) return std::unexpected(Error(r.error().to_string()));
  return std::move(*r);
}

// As from_text, from the document already parsed from `text`: the errors
// are placed in the same way.
template <class T>
Expected<T> from_document(const json::Document& doc, std::string_view text) {
  T out{};
  json::Status st = json::read(json::In(doc, json::In::Mode::text, text), out);
  if (!st) return std::unexpected(Error(st.error().to_string()));
  return out;
}

template <class T>
Expected<T> from_value(const json::Value& v) {
  auto r = json::from_value<T>(v);
  if (!r) return std::unexpected(Error(r.error().to_string()));
  return std::move(*r);
}

// Null stands for absent params, params that are not an object, and a missing key alike. The
// pointer leads into `params` and is good only as long as that value is.
const json::Value* member(const std::optional<json::Value>& params, const char* key) {
  if (!params || !params->is_object()) return nullptr;
  auto it = params->find(key);
  return it == params->end() ? nullptr : &*it;
}

}  // namespace

// This conversion has no failure result. A field of the wrong type is passed over, so a progress
// message with "total":"10" leaves total as it was constructed, and a method not listed here
// becomes Unknown with its name and params kept.
McpNotification McpNotification::from_json_rpc(const JsonRpcNotification& n) {
  const std::string& m = n.method;
  if (m == "notifications/tools/list_changed") return {ToolsListChanged{}};
  if (m == "notifications/resources/list_changed") return {ResourcesListChanged{}};
  if (m == "notifications/prompts/list_changed") return {PromptsListChanged{}};
  if (m == "notifications/progress") {
    // Without params there is nothing to report, so the message is passed on as Unknown instead of
    // as an empty Progress.
    if (!n.params) return {Unknown{m, std::nullopt}};
    Progress p;
    if (auto* t = member(n.params, "progressToken"); t && t->is_string())
      p.progress_token = t->get<std::string>();
    if (auto* v = member(n.params, "progress"); v && v->is_number()) p.progress = v->get<double>();
    if (auto* v = member(n.params, "total"); v && v->is_number()) p.total = v->get<double>();
    return {std::move(p)};
  }
  if (m == "notifications/message") {
    if (!n.params) return {Unknown{m, std::nullopt}};
    LogMessage l;
    auto* level = member(n.params, "level");
    // A missing level and one that is not a string both count as "info".
    l.level = level && level->is_string() ? level->get<std::string>() : "info";
    if (auto* v = member(n.params, "logger"); v && v->is_string()) l.logger = v->get<std::string>();
    // The data may be JSON of whatever type, so it is copied without a check.
    if (auto* v = member(n.params, "data")) l.data = *v;
    return {std::move(l)};
  }
  return {Unknown{m, n.params}};
}

// ---- writing ----

namespace {

// Every message goes out through here: its text is written straight, member
// by member in declaration order, instead of building an ordered copy of
// the record (params included) first, and the params into the same buffer.
void append_envelope(std::string& out, const std::string& jsonrpc, const std::uint64_t* id,
                     const std::string& method, const std::optional<json::Value>& params,
                     std::string_view params_text = {}) {
  out += R"({"jsonrpc":)";
  json::append_quoted(out, jsonrpc);
  // The id is what makes a message a request in JSON-RPC; a notification passes null and gets no
  // such member.
  if (id) {
    out += R"(,"id":)";
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so to_chars always has room
    // and its error code needs no look.
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, *id).ptr);
  }
  out += R"(,"method":)";
  json::append_quoted(out, method);
  // Text that is already serialized takes precedence over `params` and goes in verbatim, so it has
  // to be one complete JSON value. With neither given, the member is left out.
  if (!params_text.empty()) {
    out += R"(,"params":)";
    out += params_text;
  } else if (params) {
    out += R"(,"params":)";
    json::append_compact(out, *params);
  }
  out += '}';
}

// Room for the envelope, a short method and small params (and a line feed)
// in one allocation.
constexpr std::size_t kTypicalMessageBytes = 256;

}  // namespace

std::string to_text(const JsonRpcRequest& request) {
  std::string out;
  // Ready-made params can be far longer than a typical message, so their size is added; a large
  // `params` value is not counted and may make the string grow.
  out.reserve(kTypicalMessageBytes + request.params_text.size());
  append_envelope(out, request.jsonrpc, &request.id, request.method, request.params, request.params_text);
  return out;
}

std::string to_text(const JsonRpcNotification& notification) {
  std::string out;
  out.reserve(kTypicalMessageBytes);
  append_envelope(out, notification.jsonrpc, nullptr, notification.method, notification.params);
  return out;
}

json::Value to_value(const InitializeParams& p) {
  // The capabilities object is written even when it is empty; inside it, a capability appears only
  // if the client has it.
  json::Value caps = json::Value::object();
  if (p.capabilities.roots) caps["roots"] = json::Value{{"listChanged", p.capabilities.roots->list_changed}};
  if (p.capabilities.sampling) caps["sampling"] = json::Value::object();
  json::Value v = json::Value::object();
  v["protocolVersion"] = p.protocol_version;
  v["capabilities"] = std::move(caps);
  v["clientInfo"] = json::Value{{"name", p.client_info.name}, {"version", p.client_info.version}};
  return v;
}

json::Value to_value(const CallToolParams& p) {
  json::Value v = json::Value::object();
  v["name"] = p.name;
  // Absent arguments leave the member out; it is not written as null.
  if (p.arguments) v["arguments"] = *p.arguments;
  return v;
}

// Gives the content of to_value without building a json::Value. The result is a complete object,
// the form append_envelope takes as its params text.
std::string to_text(const CallToolParams& p) {
  // A free-form value's keys in byte order: "arguments" before "name".
  std::string out;
  out.reserve(kTypicalMessageBytes);
  out += '{';
  // The comma belongs to this branch because the name always follows:
  // {"arguments":{"x":1},"name":"add"} with arguments, {"name":"add"} without.
  if (p.arguments) {
    out += R"("arguments":)";
    json::append_compact(out, *p.arguments);
    out += ',';
  }
  out += R"("name":)";
  json::append_quoted(out, p.name);
  out += '}';
  return out;
}

// ---- reading ----

json::Status read_json(json::In in, JsonRpcNotification& n) {
  return json::RecordReader(in, "struct JsonRpcNotification")
      .required("jsonrpc", n.jsonrpc)
      .required("method", n.method)
      .optional("params", n.params)
      .read();
}

json::Status read_json(json::In in, JsonRpcError& e) {
  return json::RecordReader(in, "struct JsonRpcError")
      .required("code", e.code)
      .required("message", e.message)
      .optional("data", e.data)
      .read();
}

// The reader does not demand that exactly one of result and error is there. An answer with
// neither, or with both, passes, and telling them apart is left to the caller.
json::Status read_json(json::In in, JsonRpcResponse& r) {
  return json::RecordReader(in, "struct JsonRpcResponse")
      .required("jsonrpc", r.jsonrpc)
      .optional("id", r.id)
      .optional("result", r.result)
      .optional("error", r.error)
      .read();
}

json::Status read_json(json::In in, ToolsCapability& c) {
  return json::RecordReader(in, "struct ToolsCapability").defaulted("listChanged", c.list_changed).read();
}

json::Status read_json(json::In in, ResourcesCapability& c) {
  return json::RecordReader(in, "struct ResourcesCapability")
      .defaulted("subscribe", c.subscribe)
      .defaulted("listChanged", c.list_changed)
      .read();
}

json::Status read_json(json::In in, PromptsCapability& c) {
  return json::RecordReader(in, "struct PromptsCapability").defaulted("listChanged", c.list_changed).read();
}

// There are no fields to fill; what counts is whether ServerCapabilities holds the object at all.
json::Status read_json(json::In in, LoggingCapability&) {
  return json::RecordReader(in, "struct LoggingCapability").read();
}

// Presence is the signal here: "tools":{} announces tools although it sets no flag, while a
// missing member leaves the optional empty.
json::Status read_json(json::In in, ServerCapabilities& c) {
  return json::RecordReader(in, "struct ServerCapabilities")
      .optional("tools", c.tools)
      .optional("resources", c.resources)
      .optional("prompts", c.prompts)
      .optional("logging", c.logging)
      .read();
}

json::Status read_json(json::In in, ServerInfo& s) {
  return json::RecordReader(in, "struct ServerInfo")
      .required("name", s.name)
      .required("version", s.version)
      .read();
}

json::Status read_json(json::In in, InitializeResult& r) {
  return json::RecordReader(in, "struct InitializeResult")
      .required("protocolVersion", r.protocol_version)
      .required("capabilities", r.capabilities)
      .required("serverInfo", r.server_info)
      .read();
}

// The input schema is required, so a tool without one is an error; only the description may be
// missing.
json::Status read_json(json::In in, McpTool& t) {
  return json::RecordReader(in, "struct McpTool")
      .required("name", t.name)
      .optional("description", t.description)
      .required("inputSchema", t.input_schema)
      .read();
}

namespace {

// The first key that an object in `node` repeats, at any depth.
std::optional<std::string_view> repeated_key(const json::Node& node) {
  // The search goes depth first, through arrays as well as objects. The view returned points into
  // the parse and must be copied if it is to outlive it.
  if (node.kind == json::Node::Kind::Array) {
    for (const json::Node& item : node.items)
      if (auto key = repeated_key(item)) return key;
    return std::nullopt;
  }
  if (node.kind != json::Node::Kind::Object) return std::nullopt;
  std::vector<std::string_view> keys;
  keys.reserve(node.member_count());
  for (std::size_t m = 0; m < node.member_count(); ++m) keys.push_back(node.key(m).text);
  // Sorting puts equal keys side by side: b, a, b becomes a, b, b, and adjacent_find stops at b.
  // If several keys repeat, the smallest in sort order is reported, not the earliest in the text.
  std::ranges::sort(keys);
  if (auto twice = std::ranges::adjacent_find(keys); twice != keys.end()) return *twice;
  // The values are searched only once the object's own keys have proved distinct, so an outer
  // repetition is reported before one further in.
  for (std::size_t m = 0; m < node.member_count(); ++m)
    if (auto key = repeated_key(node.value(m))) return key;
  return std::nullopt;
}

// One entry of a tool list: the tool, or the key it repeats.
struct ToolEntry {
  // Filled only while `repeated` is empty; otherwise that pair holds the tool's name and the key
  // given twice.
  McpTool tool;
  std::optional<std::pair<std::string, std::string>> repeated;
};

// A repeated key is noted and the read still succeeds, so that one bad tool does not cost the
// others. For {"name":"a","inputSchema":{"type":"object","type":"object"}} the pair is "a" and
// "type", and the tool itself is not read.
json::Status read_json(json::In in, ToolEntry& e) {
  const json::Node& node = in.node();
  if (auto key = repeated_key(node)) {
    std::string name;
    // The name is looked up by hand because the entry is not read as a record. The first "name"
    // that is a string is taken, even if "name" is the repeated key; without one the name stays
    // empty.
    for (std::size_t m = 0; m < node.member_count(); ++m)
      if (node.key(m).text == "name" && node.value(m).kind == json::Node::Kind::String) {
        name = node.value(m).text;
        break;
      }
    e.repeated.emplace(std::move(name), std::string(*key));
    return {};
  }
  return read_json(in, e.tool);
}

}  // namespace

json::Status read_json(json::In in, ListToolsResult& r) {
  std::vector<ToolEntry> entries;
  json::Status st = json::RecordReader(in, "struct ListToolsResult")
                        .required("tools", entries)
                        .optional("nextCursor", r.next_cursor)
                        .read();
  // The entries are handed over only after the whole record has been read, so a failure adds
  // nothing to either list.
  if (!st) return st;
  // Both lists keep the server's order, and an entry lands in exactly one of them.
  for (ToolEntry& e : entries) {
    if (e.repeated)
      r.repeated.push_back(std::move(*e.repeated));
    else
      r.tools.push_back(std::move(e.tool));
  }
  return {};
}

// Only the uri is demanded. Text and blob may both be missing or both be present, and that is not
// checked here.
json::Status read_json(json::In in, ResourceContent& r) {
  return json::RecordReader(in, "struct ResourceContent")
      .required("uri", r.uri)
      .optional("mimeType", r.mime_type)
      .optional("text", r.text)
      .optional("blob", r.blob)
      .read();
}

json::Status read_json(json::In in, ToolContent::Text& c) {
  return json::RecordReader(in, "struct variant ToolContent::Text").required("text", c.text).read();
}

json::Status read_json(json::In in, ToolContent::Image& c) {
  return json::RecordReader(in, "struct variant ToolContent::Image")
      .required("data", c.data)
      .required("mimeType", c.mime_type)
      .read();
}

json::Status read_json(json::In in, ToolContent::Resource& c) {
  return json::RecordReader(in, "struct variant ToolContent::Resource")
      .required("resource", c.resource)
      .read();
}

json::Status read_json(json::In in, ToolContent::ResourceLink& c) {
  return json::RecordReader(in, "struct variant ToolContent::ResourceLink")
      .required("uri", c.uri)
      .optional("name", c.name)
      .read();
}

// The reader asks for the MIME type alone, so the audio data itself is not kept.
json::Status read_json(json::In in, ToolContent::Audio& c) {
  return json::RecordReader(in, "struct variant ToolContent::Audio").optional("mimeType", c.mime_type).read();
}

// A block of a kind this client does not know is kept as its kind's name,
// so that one new kind does not cost the model the rest of the result.
json::Status read_json(json::In in, ToolContent& c) {
  // The kind is looked at before read_tag, which knows just the five names. A missing type, or one
  // that is not a string, is not caught here and goes on to read_tag.
  if (in.is_object())
    if (auto type = in.find("type"); type && type->is_string()) {
      const std::string_view name = *type->string();
      if (std::ranges::find(kContentNames, name) == kContentNames.end()) {
        c.kind = ToolContent::Other{std::string(name)};
        return {};
      }
    }
  auto tag = json::read_tag(in, kContentTag);
  if (!tag) return std::unexpected(std::move(tag).error());
  // Each case first makes its alternative the active one and then fills it in place from the
  // members left beside the tag. After a failed read the block may therefore be half filled.
  switch (tag->index) {
    case 0: return json::read(tag->rest, c.kind.emplace<ToolContent::Text>());
    case 1: return json::read(tag->rest, c.kind.emplace<ToolContent::Image>());
    case 2: return json::read(tag->rest, c.kind.emplace<ToolContent::Resource>());
    case 3: return json::read(tag->rest, c.kind.emplace<ToolContent::ResourceLink>());
    default: return json::read(tag->rest, c.kind.emplace<ToolContent::Audio>());
  }
}

// A tool that failed still gives a result that reads well; its failure shows in is_error, not in
// the status returned here.
json::Status read_json(json::In in, CallToolResult& r) {
  return json::RecordReader(in, "struct CallToolResult")
      .required("content", r.content)
      .defaulted("isError", r.is_error)
      .optional("structuredContent", r.structured_content)
      .read();
}

namespace {

// Where a response's result stands in the message's parse.
struct ResultNode {
  // Borrowed from the parsed document, so it must not outlive that document.
  const json::Node* node = nullptr;
};

// Only the address is taken. The result's content is not examined, so a malformed one comes to
// light when it is read later.
json::Status read_json(json::In in, ResultNode& r) {
  r.node = &in.node();
  return {};
}

}  // namespace

// As read_json(In, JsonRpcResponse&), the result left in place.
json::Status read_json(json::In in, KeptResponse& kept) {
  JsonRpcResponse& r = kept.response;
  // The result goes into this local instead of r.result, which stays empty until to_response fills
  // it.
  std::optional<ResultNode> result;
  json::Status st = json::RecordReader(in, "struct JsonRpcResponse")
                        .required("jsonrpc", r.jsonrpc)
                        .optional("id", r.id)
                        .optional("result", result)
                        .optional("error", r.error)
                        .read();
  // Set only after the entire envelope has been read without error.
  if (st && result) kept.result_node = result->node;
  return st;
}

Expected<JsonRpcResponse> read_response(std::string_view text) { return from_text<JsonRpcResponse>(text); }
// For a message that is already parsed; `doc` must be the parse of this same `text`, since errors
// are placed by it.
Expected<JsonRpcResponse> read_response(const json::Document& doc, std::string_view text) {
  return from_document<JsonRpcResponse>(doc, text);
}
Expected<JsonRpcNotification> read_notification(std::string_view text) {
  return from_text<JsonRpcNotification>(text);
}
Expected<InitializeResult> read_initialize_result(const json::Value& v) {
  return from_value<InitializeResult>(v);
}
// The server may answer with another version than the one asked for, as long as it is among the
// known ones.
Expected<void> check_protocol_version(std::string_view answered, std::string_view asked) {
  if (answered == asked ||
      std::ranges::find(kKnownProtocolVersions, answered) != kKnownProtocolVersions.end())
    return {};
  std::string shown;
  // The version is the server's own text, so it is clipped and then quoted, which keeps a long
  // string or control characters from spoiling the message.
  json::append_quoted(shown, clip_peer_text(answered));
  return std::unexpected(Error(fmt::format(
      "MCP server answered with protocol version {}, which this client does not support (it asked for {})",
      shown, asked)));
}

Expected<ListToolsResult> read_list_tools_result(const json::Value& v) {
  return from_value<ListToolsResult>(v);
}
Expected<CallToolResult> read_call_tool_result(const json::Value& v) { return from_value<CallToolResult>(v); }

// The counterpart for a result left in the parse. Repeated keys are still visible there, so this
// is the route on which ListToolsResult::repeated can be filled.
Expected<ListToolsResult> read_list_tools_result(const json::Node& result) {
  ListToolsResult out;
  json::Status st = json::read(json::In(result, json::In::Mode::value), out);
  if (!st) return std::unexpected(Error(st.error().to_string()));
  return out;
}

Expected<CallToolResult> read_call_tool_result(const json::Node& result) {
  // Straight from the parse, which still sees a key given twice: such a
  // result is refused ("duplicate field"), where a free-form copy would
  // have kept one of the two silently.
  CallToolResult out;
  json::Status st = json::read(json::In(result, json::In::Mode::value), out);
  if (!st) return std::unexpected(Error(st.error().to_string()));
  return out;
}

Expected<KeptResponse> read_kept_response(std::shared_ptr<const RawMessage> message) {
  KeptResponse kept;
  // The message is dereferenced at once and must not be null.
  json::Status st = json::read(json::In(message->doc, json::In::Mode::text, message->text), kept);
  if (!st) return std::unexpected(Error(st.error().to_string()));
  // The node points into the message's document, so the response takes a share in the message to
  // keep it alive. Without a result, as in an error answer, nothing points there and the message
  // is let go.
  if (kept.result_node) kept.message = std::move(message);
  return kept;
}

JsonRpcResponse to_response(KeptResponse kept) {
  // Copies the result into a value of its own, after which the response no longer depends on the
  // message. `kept` still holds the message while the copy is made.
  if (kept.result_node) kept.response.result = json::to_value(*kept.result_node);
  return std::move(kept.response);
}

}  // namespace qavo::mcp

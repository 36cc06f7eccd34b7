/*
 * Turns the protocol's messages into JSON and back. Outgoing envelopes become text through
 * to_text(), while handshake and event records are built as JSON values by to_value(). Incoming
 * text goes through read_response(), which leaves the result as a plain JSON value until
 * evaluate_handshake() or evaluate_event() reads it as the type the caller expects. The
 * read_json() overloads do the field work and are chosen by argument type.
 */
#include "vtq/protocol.hpp"

#include "platform/ids/uuid.hpp"
#include "platform/json/read.hpp"
#include "platform/json/record_reader.hpp"
#include "platform/json/tagged.hpp"
#include "platform/json/write.hpp"

namespace qavo::vtq {

// The links wait for the reply under this id, so each request needs its own: a repeated id would
// push the earlier waiter out of the table.
VtqRequest VtqRequest::make(std::string method, json::Value params) {
  return VtqRequest{std::string(kProtocolVersion), ids::uuid_v4(), std::move(method), std::move(params)};
}

VtqNotification VtqNotification::make(std::string method, json::Value params) {
  return VtqNotification{std::string(kProtocolVersion), std::move(method), std::move(params)};
}

// The envelopes are written key by key: their order is fixed, while a Value
// object would sort its keys.
std::string to_text(const VtqRequest& r) {
  return "{\"jsonrpc\":" + json::quote(r.jsonrpc) + ",\"id\":" + json::quote(r.id) +
         ",\"method\":" + json::quote(r.method) + ",\"params\":" + json::dump(r.params) + "}";
}

// There is no id key: in JSON-RPC its absence is what marks a message as one that gets no
// response.
std::string to_text(const VtqNotification& n) {
  return "{\"jsonrpc\":" + json::quote(n.jsonrpc) + ",\"method\":" + json::quote(n.method) +
         ",\"params\":" + json::dump(n.params) + "}";
}

json::Value to_value(const HandshakeRequest& h) {
  json::Value info = json::Value::object();
  info["framework"] = h.agent_info.framework;
  info["version"] = h.agent_info.version;
  info["capabilities"] = h.agent_info.capabilities;
  json::Value v = json::Value::object();
  v["protocol_version"] = h.protocol_version;
  v["agent_info"] = std::move(info);
  v["session_id"] = h.session_id;
  v["agent_id"] = h.agent_id;
  return v;
}

// The other six types, such as PostAction and Heartbeat, give false, and so does a type added
// later until it is named here.
bool is_awaited(EventType type) {
  return type == EventType::Handshake || type == EventType::PreAction || type == EventType::PrePrompt ||
         type == EventType::Query;
}

json::Value to_value(const VtqEvent& e) {
  json::Value v = json::Value::object();
  // json_names() ignores its argument and returns the whole list; the enumerator's number picks
  // the name, so the list and the enum must keep the same order. PrePrompt is 3 and gives
  // "pre_prompt".
  v["event_type"] = std::string(json_names(e.event_type)[static_cast<std::size_t>(e.event_type)]);
  v["session_id"] = e.session_id;
  v["agent_id"] = e.agent_id;
  v["timestamp"] = e.timestamp;
  v["depth"] = e.depth;
  v["payload"] = e.payload;
  // Without metadata the key is left out, not written as null.
  if (e.metadata) v["metadata"] = *e.metadata;
  return v;
}

json::Expected<VtqResponse> read_response(std::string_view text) {
  return json::from_text<VtqResponse>(text);
}

json::Status read_json(json::In in, VtqErrorObject& e) {
  return json::RecordReader(in, "struct VtqErrorObject")
      .required("code", e.code)
      .required("message", e.message)
      .optional("data", e.data)
      .read();
}

// A response with both result and error, or with neither, still reads here; evaluate() settles
// what each case means.
json::Status read_json(json::In in, VtqResponse& r) {
  return json::RecordReader(in, "struct VtqResponse")
      .required("jsonrpc", r.jsonrpc)
      .required("id", r.id)
      .optional("result", r.result)
      .optional("error", r.error)
      .read();
}

json::Status read_json(json::In in, HarnessInfo& h) {
  return json::RecordReader(in, "struct HarnessInfo")
      .required("name", h.name)
      .required("version", h.version)
      .required("capabilities", h.capabilities)
      .read();
}

json::Status read_json(json::In in, HarnessConfig& c) {
  return json::RecordReader(in, "struct HarnessConfig")
      .optional("timeout_ms", c.timeout_ms)
      .optional("batch_size", c.batch_size)
      .optional("max_depth", c.max_depth)
      .read();
}

json::Status read_json(json::In in, HandshakeResponse& h) {
  return json::RecordReader(in, "struct HandshakeResponse")
      .required("protocol_version", h.protocol_version)
      .required("harness_info", h.harness_info)
      .optional("session_token", h.session_token)
      .optional("config", h.config)
      .read();
}

// The decision's variants, found by argument lookup from read_variant.
json::Status read_json(json::In in, Decision::Allow& d) {
  return json::RecordReader(in, "struct variant Decision::Allow")
      .optional("modified_payload", d.modified_payload)
      .optional("metadata", d.metadata)
      .read();
}
json::Status read_json(json::In in, Decision::Block& d) {
  return json::RecordReader(in, "struct variant Decision::Block")
      .required("reason", d.reason)
      .optional("metadata", d.metadata)
      .read();
}
json::Status read_json(json::In in, Decision::Modify& d) {
  return json::RecordReader(in, "struct variant Decision::Modify")
      .required("modified_payload", d.modified_payload)
      .optional("metadata", d.metadata)
      .read();
}
// The delay must be given: the member's default of 0 does not stand in for a missing field.
json::Status read_json(json::In in, Decision::Defer& d) {
  return json::RecordReader(in, "struct variant Decision::Defer")
      .required("retry_after_ms", d.retry_after_ms)
      .optional("reason", d.reason)
      .read();
}
json::Status read_json(json::In in, Decision::Escalate& d) {
  return json::RecordReader(in, "struct variant Decision::Escalate")
      .required("reason", d.reason)
      .optional("escalation_target", d.escalation_target)
      .read();
}

namespace {
// In the order of the alternatives of Decision::kind, which must be kept when a variant is added.
// The tag sits beside the variant's own fields: {"decision":"block","reason":"no"} reads as a
// Block with reason "no".
constexpr std::string_view kDecisionTags[] = {"allow", "block", "modify", "defer", "escalate"};
constexpr json::TagSpec kDecisionTag{"decision", "internally tagged enum Decision", kDecisionTags};

std::string shown(const std::optional<json::Value>& v) { return v ? "Some(" + json::dump(*v) + ")" : "None"; }
std::string shown(const std::optional<JsonObject>& m) {
  return m ? "Some(" + json::dump(json::Value(*m)) + ")" : "None";
}
// Quoting keeps a text apart from an absent one: the string None shows as Some("None"), no string
// as None.
std::string shown(const std::optional<std::string>& s) {
  return s ? "Some(" + json::quote(*s) + ")" : "None";
}

// The error is looked at first, so a response that carries both an error and a result fails. Only
// the error's message is kept, not its code or data: the message "busy" in answer to a handshake
// gives "Handshake failed: busy".
template <class T>
VtqResult<T> evaluate(VtqResponse response, std::string_view failed) {
  if (response.error)
    return std::unexpected(VtqError::protocol(std::string(failed) + ": " + response.error->message));
  if (!response.result) return std::unexpected(VtqError::protocol("Missing result"));
  auto read = json::from_value<T>(*response.result);
  if (!read) return std::unexpected(VtqError::serialization(read.error().to_string()));
  return std::move(*read);
}
}  // namespace

json::Status read_json(json::In in, Decision& d) { return json::read_variant(in, kDecisionTag, d.kind); }

// The visitor has one overload for each variant and no catch-all, so a variant added to Decision
// does not compile until it is given its log form here.
std::string log_text(const Decision& d) {
  struct Show {
    std::string operator()(const Decision::Allow& a) const {
      return "Allow { modified_payload: " + shown(a.modified_payload) + ", metadata: " + shown(a.metadata) +
             " }";
    }
    std::string operator()(const Decision::Block& b) const {
      return "Block { reason: " + json::quote(b.reason) + ", metadata: " + shown(b.metadata) + " }";
    }
    std::string operator()(const Decision::Modify& m) const {
      return "Modify { modified_payload: " + json::dump(m.modified_payload) +
             ", metadata: " + shown(m.metadata) + " }";
    }
    std::string operator()(const Decision::Defer& f) const {
      return "Defer { retry_after_ms: " + std::to_string(f.retry_after_ms) + ", reason: " + shown(f.reason) +
             " }";
    }
    std::string operator()(const Decision::Escalate& e) const {
      return "Escalate { reason: " + json::quote(e.reason) +
             ", escalation_target: " + shown(e.escalation_target) + " }";
    }
  };
  return std::visit(Show{}, d.kind);
}

VtqResult<HandshakeResponse> evaluate_handshake(VtqResponse response) {
  return evaluate<HandshakeResponse>(std::move(response), "Handshake failed");
}

// A Block or Defer is a successful result here; the error side is for responses that hold no
// readable decision.
VtqResult<Decision> evaluate_event(VtqResponse response) {
  return evaluate<Decision>(std::move(response), "Event failed");
}

}  // namespace qavo::vtq

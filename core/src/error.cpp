/*
 * Builds CodeErrors for tools and renders any CodeError as text, for display, for the log, or as
 * the wrapped error alone. The constructors set kind_ and wrapped_ together, and the switches rely
 * on that pairing when they dereference an accessor's pointer without a null check. A new kind
 * needs a case in each switch.
 */
#include "error.hpp"

#include "platform/base/debug_form.hpp"

namespace qavo {

CodeError CodeError::tool(std::string tool, std::string message) {
  CodeError e(Kind::Tool, std::move(message));
  e.tool_ = std::move(tool);
  return e;
}

const char* CodeError::kind_name() const {
  switch (kind_) {
    case Kind::Config: return "Config";
    case Kind::Llm: return "Llm";
    case Kind::Tool: return "Tool";
    case Kind::Session: return "Session";
    case Kind::Security: return "Security";
    case Kind::Context: return "Context";
    case Kind::Mcp: return "Mcp";
    case Kind::Queue: return "Queue";
    case Kind::Io: return "Io";
    case Kind::Serialization: return "Serialization";
    case Kind::Internal: return "Internal";
  }
  // Reached only when kind_ holds a value outside the enumerators.
  return "Internal";
}

std::string CodeError::to_string() const {
  switch (kind_) {
    case Kind::Config: return "Config error: " + message_;
    case Kind::Llm: return "LLM error: " + message_;
    case Kind::Tool: return "Tool error: " + tool_ + ": " + message_;
    case Kind::Session: return "Session error: " + message_;
    case Kind::Security: return "Security error: " + message_;
    case Kind::Context: return "Context error: " + message_;
    case Kind::Mcp: return "MCP error: " + message_;
    case Kind::Queue: return "Queue error: " + message_;
    // message_ stays empty for the wrapped kinds, so their text comes from the wrapped error.
    case Kind::Io: return "IO error: " + io_error()->to_string();
    case Kind::Serialization: return "Serialization error: " + json_error()->to_string();
    case Kind::Internal: return internal_error()->to_string();
  }
  return {};
}

std::optional<std::string> CodeError::source() const {
  // The variant holds one alternative at a time, so at most one of these pointers is non-null; the
  // text kinds hold monostate and fall through to nullopt.
  if (auto* io = io_error()) return io->to_string();
  if (auto* js = json_error()) return js->to_string();
  if (auto* in = internal_error()) return in->to_string();
  return std::nullopt;
}

std::string CodeError::debug() const {
  switch (kind_) {
    case Kind::Tool:
      return "Tool { tool: " + debug_quote(tool_) + ", message: " + debug_quote(message_) + " }";
    case Kind::Io: return "Io(" + io_error()->debug() + ")";
    case Kind::Serialization:
      return "Serialization(Error(" + debug_quote(json_error()->message()) +
             ", line: " + std::to_string(json_error()->line()) +
             ", column: " + std::to_string(json_error()->column()) + "))";
    case Kind::Internal: {
      std::string out = "Internal(" + debug_quote(internal_error()->message());
      const auto& chain = internal_error()->chain();
      if (chain.size() > 1) {
        out += "\n\nCaused by:";
        // Entry 0 is left out: a chain of a, b, c lists b and c, each on its own line indented by
        // four spaces.
        for (std::size_t i = 1; i < chain.size(); ++i) out += "\n    " + chain[i];
      }
      return out + ")";
    }
    // Covers the text kinds except Tool. Because of this default, the compiler will not warn when
    // a new kind lacks a case here.
    default: return std::string(kind_name()) + "(" + debug_quote(message_) + ")";
  }
}

}  // namespace qavo

#pragma once
// CodeError: the one error type of the core, a closed set of eleven kinds,
// each with a fixed display text. Lower layers' errors convert into it:
// IoError -> Io, json::Error -> Serialization, the general Error -> Internal.
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "platform/base/error.hpp"
#include "platform/base/io_error.hpp"
#include "platform/json/error.hpp"

namespace qavo {

class CodeError {
 public:
  enum class Kind { Config, Llm, Tool, Session, Security, Context, Mcp, Queue, Io, Serialization, Internal };

  static CodeError config(std::string message) { return {Kind::Config, std::move(message)}; }
  static CodeError llm(std::string message) { return {Kind::Llm, std::move(message)}; }
  static CodeError tool(std::string tool, std::string message);
  static CodeError session(std::string message) { return {Kind::Session, std::move(message)}; }
  static CodeError security(std::string message) { return {Kind::Security, std::move(message)}; }
  static CodeError context(std::string message) { return {Kind::Context, std::move(message)}; }
  static CodeError mcp(std::string message) { return {Kind::Mcp, std::move(message)}; }
  static CodeError queue(std::string message) { return {Kind::Queue, std::move(message)}; }

  // Conversions that let an operation returning CodeError pass lower errors on.
  CodeError(IoError io) : kind_(Kind::Io), wrapped_(std::move(io)) {}
  CodeError(json::Error err) : kind_(Kind::Serialization), wrapped_(std::move(err)) {}
  CodeError(Error err) : kind_(Kind::Internal), wrapped_(std::move(err)) {}

  Kind kind() const { return kind_; }
  // "Config", "Llm", ... exactly as the kinds are named.
  const char* kind_name() const;

  // The message of kinds Config..Queue (for Tool: the message, not the name).
  const std::string& message() const { return message_; }
  // The tool's name of a Tool error; empty otherwise.
  const std::string& tool_name() const { return tool_; }
  const IoError* io_error() const { return std::get_if<IoError>(&wrapped_); }
  const json::Error* json_error() const { return std::get_if<json::Error>(&wrapped_); }
  const Error* internal_error() const { return std::get_if<Error>(&wrapped_); }

  // The display text: "Config error: {}", "Tool error: {}: {}", ...; an
  // Internal error shows its chain joined by ": " without a prefix.
  std::string to_string() const;
  // The log form: Config("..."), Tool { tool: "...", message: "..." }, Io(...).
  std::string debug() const;
  // The display text of the wrapped error (Io, Serialization, Internal), or
  // nothing for the text kinds.
  std::optional<std::string> source() const;

 private:
  CodeError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string tool_;
  std::string message_;
  std::variant<std::monostate, IoError, json::Error, Error> wrapped_;
};

template <class T = void>
using Result = std::expected<T, CodeError>;

}  // namespace qavo

#pragma once
// VtqError: the one error of the supervisor protocol, eleven kinds. Its text
// is the kind's template filled with the payload ("Timeout after 10000ms").
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace qavo::vtq {

class VtqError {
 public:
  enum class Kind {
    Transport,
    Protocol,
    Authentication,
    Timeout,
    InvalidEventType,
    InvalidDecision,
    Serialization,
    Io,
    ConnectionClosed,
    CapabilityNotSupported,
    Other,
  };

  static VtqError transport(std::string detail) { return {Kind::Transport, std::move(detail)}; }
  static VtqError protocol(std::string detail) { return {Kind::Protocol, std::move(detail)}; }
  static VtqError authentication(std::string detail) { return {Kind::Authentication, std::move(detail)}; }
  static VtqError timeout(std::uint64_t ms) { return {Kind::Timeout, {}, ms}; }
  // The JSON reader's or writer's message, place included.
  static VtqError serialization(std::string message) { return {Kind::Serialization, std::move(message)}; }
  // The input/output error's message.
  static VtqError io(std::string message) { return {Kind::Io, std::move(message)}; }
  static VtqError connection_closed() { return {Kind::ConnectionClosed, {}}; }
  static VtqError capability_not_supported(std::string detail) {
    return {Kind::CapabilityNotSupported, std::move(detail)};
  }
  static VtqError other(std::string detail) { return {Kind::Other, std::move(detail)}; }
  // A message of the supervisor longer than the links read (LinkLimits).
  static VtqError message_too_long(std::size_t limit) {
    return transport("VTQ message longer than " + std::to_string(limit) + " bytes");
  }

  Kind kind() const { return kind_; }
  // The payload: the text of the text kinds, "" for Timeout and ConnectionClosed.
  const std::string& detail() const { return detail_; }
  // The milliseconds of a Timeout.
  std::uint64_t timeout_ms() const { return timeout_ms_; }
  // The displayed text, e.g. "Transport error: Failed to send: ...".
  std::string text() const;

 private:
  VtqError(Kind kind, std::string detail, std::uint64_t ms = 0)
      : kind_(kind), detail_(std::move(detail)), timeout_ms_(ms) {}

  Kind kind_;
  std::string detail_;
  std::uint64_t timeout_ms_;
};

template <class T>
using VtqResult = std::expected<T, VtqError>;

}  // namespace qavo::vtq

/*
 * Words each VtqError for logs and results by joining a prefix fixed by its kind to the stored
 * detail; Timeout is built from its milliseconds instead, and ConnectionClosed uses no payload.
 */
#include "vtq/error.hpp"

namespace qavo::vtq {

std::string VtqError::text() const {
  switch (kind_) {
    case Kind::Transport: return "Transport error: " + detail_;
    case Kind::Protocol: return "Protocol error: " + detail_;
    case Kind::Authentication: return "Authentication failed: " + detail_;
    case Kind::Timeout: return "Timeout after " + std::to_string(timeout_ms_) + "ms";
    case Kind::InvalidEventType: return "Invalid event type: " + detail_;
    case Kind::InvalidDecision: return "Invalid decision: " + detail_;
    case Kind::Serialization: return "Serialization error: " + detail_;
    case Kind::Io: return "IO error: " + detail_;
    case Kind::ConnectionClosed: return "Connection closed";
    case Kind::CapabilityNotSupported: return "Capability not supported: " + detail_;
    case Kind::Other: return detail_;
  }
  // Reached only when kind_ holds a value outside the enumerators.
  return detail_;
}

}  // namespace qavo::vtq

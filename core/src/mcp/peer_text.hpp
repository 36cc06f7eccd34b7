#pragma once
// Text a server sent, cut short for a log line: a whole tool result or a
// megabyte of standard error does not belong in one warning.
#include <string>
#include <string_view>

namespace qavo::mcp {

inline constexpr std::size_t kPeerTextLogBytes = 200;

// At most kPeerTextLogBytes of `text`, cut at a character boundary, with
// " … (N bytes)" after a cut.
std::string clip_peer_text(std::string_view text);

}  // namespace qavo::mcp

#pragma once
// Splits a server-sent event stream into events. Bytes may be fed in pieces
// split anywhere: inside a line, inside a CR LF pair, inside a UTF-8
// character.
//
//   stream = [BOM] *line
//   line   = ( ":" comment / name [ ":" [ " " ] value ] ) end
//   end    = CR LF / LF / CR
//
// A blank line ends an event; it is yielded when it had at least one "data"
// field. Fields: "data" appends its value as one more line of the event's
// data (lines joined with "\n"; a bare "data" adds an empty line), "event"
// names the event, "id" sets the last event id (kept for later events; an id
// holding NUL is ignored), anything else ("retry", unknown names) is
// ignored. Comments are ignored. The texts are decoded as UTF-8 with
// ill-formed bytes replaced by U+FFFD.
//
// At the end of the stream an event that no blank line has ended is dropped,
// as incomplete: a cut-off stream never yields a half event.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace qavo::http {

struct SseEvent {
  std::string event;  // the "event" field; empty when none was given
  std::string data;
  std::string id;  // the last event id seen in the stream so far
  bool operator==(const SseEvent&) const = default;
};

class SseParser {
 public:
  static constexpr std::size_t kDefaultMaxBytes = 16 * 1024 * 1024;

  // `max_bytes` bounds one line and the data of one event.
  explicit SseParser(std::size_t max_bytes = kDefaultMaxBytes) : max_(max_bytes) {}

  // Feeds the next bytes; the events they complete are appended to `out` in
  // order. Fails when a line or an event's data grows past the bound; the
  // parser then stays failed and every later feed gives the same error.
  Expected<void> feed(std::string_view bytes, std::vector<SseEvent>& out);

 private:
  Expected<void> take_line(std::vector<SseEvent>& out);
  Expected<void> fail(std::string message);

  std::size_t max_;
  std::string line_;        // the line being received
  bool skip_lf_ = false;    // the last line ended with CR: a LF now belongs to it
  bool first_line_ = true;  // a byte order mark may open it
  std::string data_;
  bool has_data_ = false;
  std::string event_;
  std::string last_id_;
  std::optional<Error> failed_;
};

}  // namespace qavo::http

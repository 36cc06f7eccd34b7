#include "platform/http/sse_parser.hpp"

#include <cstring>

#include "platform/text/utf8.hpp"

namespace qavo::http {
Expected<void> SseParser::fail(std::string message) {
  failed_.emplace(std::move(message));
  return std::unexpected(*failed_);
}

Expected<void> SseParser::feed(std::string_view bytes, std::vector<SseEvent>& out) {
  if (failed_) return std::unexpected(*failed_);
  constexpr std::size_t npos = std::string_view::npos;
  // Line ends are found with memchr, not by testing each byte against both
  // CR and LF: the next LF once, reused by the CR-ended lines before it, and
  // a CR only up to that LF, so a feed reads its bytes in one pass.
  std::size_t at = 0;
  std::size_t lf = bytes.find('\n');
  while (at < bytes.size()) {
    if (skip_lf_) {
      skip_lf_ = false;
      if (bytes[at] == '\n') {
        ++at;
        continue;
      }
    }
    if (lf != npos && lf < at) lf = bytes.find('\n', at);
    const std::size_t limit = lf == npos ? bytes.size() : lf;
    const void* cr = std::memchr(bytes.data() + at, '\r', limit - at);
    const std::size_t end = cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - bytes.data()) : lf;
    const std::string_view run = bytes.substr(at, end == npos ? npos : end - at);
    if (line_.size() + run.size() > max_)
      return fail("server-sent event line longer than " + std::to_string(max_) + " bytes");
    line_ += run;
    if (end == npos) break;
    skip_lf_ = bytes[end] == '\r';
    at = end + 1;
    if (auto ok = take_line(out); !ok) return ok;
  }
  return {};
}

Expected<void> SseParser::take_line(std::vector<SseEvent>& out) {
  std::string_view line = line_;
  if (first_line_) {
    first_line_ = false;
    if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  }
  if (line.empty()) {
    if (has_data_) {
      data_.pop_back();  // the "\n" after the last data line
      out.push_back(
          SseEvent{text::to_utf8_lossy(event_), text::to_utf8_lossy(data_), text::to_utf8_lossy(last_id_)});
    }
    data_.clear();
    has_data_ = false;
    event_.clear();
  } else if (line.front() != ':') {
    auto colon = line.find(':');
    auto name = line.substr(0, colon);
    std::string_view value;
    if (colon != std::string_view::npos) {
      value = line.substr(colon + 1);
      if (value.starts_with(' ')) value.remove_prefix(1);
    }
    if (name == "data") {
      if (data_.size() + value.size() + 1 > max_)
        return fail("server-sent event data longer than " + std::to_string(max_) + " bytes");
      data_ += value;
      data_ += '\n';
      has_data_ = true;
    } else if (name == "event") {
      event_ = value;
    } else if (name == "id") {
      if (value.find('\0') == std::string_view::npos) last_id_ = value;
    }
  }
  line_.clear();
  return {};
}

}  // namespace qavo::http

/*
 * Hands out body pieces from the channel and keeps the transfer link told of what the reader took.
 * Reading whole bodies goes through the same single-piece step, so both ways of reading report
 * alike.
 */
#include "platform/http/streaming_response.hpp"

namespace qavo::http {

rt::Task<std::optional<Expected<std::string>>> StreamingResponse::next_chunk() {
  std::optional<Expected<std::string>> item = co_await chunks_.recv();
  if (!item) {
    link_.release();  // the transfer has ended
  } else if (*item) {
    link_.consumed((*item)->size());
  } else {
    link_.release();  // a failure is the last item
  }
  co_return item;
}

rt::Task<Expected<Response>> StreamingResponse::read_all(std::optional<std::size_t> max_bytes) {
  Response out;
  out.status = status_;
  out.headers = headers_;
  for (;;) {
    std::optional<Expected<std::string>> item = co_await next_chunk();
    if (!item) break;
    if (!*item) co_return std::unexpected(std::move(*item).error());
    out.body += **item;
    if (max_bytes && out.body.size() > *max_bytes) {
      // Pieces end anywhere: with a cap of 10, two pieces of 8 give 16 bytes, cut here to 11.
      out.body.resize(*max_bytes + 1);
      out.too_large = true;
      link_.abandon();
      break;
    }
  }
  co_return out;
}

}  // namespace qavo::http

#pragma once
// A response whose head has arrived and whose body is read as it arrives.
// Move-only; it may be handed to another task (a moved-from response is not
// to be read). Destroying it abandons what is left of the transfer and closes
// the connection. The response must outlive each wait on it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/error.hpp"
#include "platform/http/detail/transfer_link.hpp"
#include "platform/http/headers.hpp"
#include "platform/http/response.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::http {

class StreamingResponse {
 public:
  StreamingResponse(StreamingResponse&&) noexcept = default;
  StreamingResponse& operator=(StreamingResponse&&) noexcept = default;
  ~StreamingResponse() = default;

  std::uint16_t status() const { return status_; }
  const Headers& headers() const { return headers_; }
  bool is_success() const { return status_ >= 200 && status_ <= 299; }

  // The next piece of the body as it arrived (never empty); an error when
  // the transfer failed (the last item then); nullopt at the end. A
  // cancelled wait takes nothing: the piece stays for the next call.
  rt::Task<std::optional<Expected<std::string>>> next_chunk();

  // Reads the rest of the body into a whole Response. With `max_bytes`,
  // reading stops once the body is longer: the response is then too_large
  // with the first max_bytes + 1 bytes, and the transfer is abandoned.
  rt::Task<Expected<Response>> read_all(std::optional<std::size_t> max_bytes = std::nullopt);

  // Nothing more of the body is wanted, but its end should come soon (the
  // rest of an answer already had): the transfer reads what is left and
  // drops it, so that its connection serves the next request instead of
  // being closed. Only an exchange with a time limit (total_timeout) is
  // left to run, and only for a few tens of kilobytes; otherwise it is
  // abandoned as by destroying the response. Not to be read afterwards.
  void discard_rest() { link_.discard_rest(); }

 private:
  friend class Client;
  StreamingResponse(std::uint16_t status, Headers headers, rt::Receiver<Expected<std::string>> chunks,
                    detail::TransferLink link)
      : status_(status), headers_(std::move(headers)), chunks_(std::move(chunks)), link_(std::move(link)) {}

  std::uint16_t status_;
  Headers headers_;
  rt::Receiver<Expected<std::string>> chunks_;
  detail::TransferLink link_;  // last: abandons the transfer before the receiver closes
};

}  // namespace qavo::http

#pragma once
// One exchange on the transfer strand: its libcurl easy handle, the response
// head and body as they come in, and the delivery of its outcome. Used only
// on the transfer strand.
#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/http/detail/transfer_plan.hpp"

namespace qavo::http::detail {

class Transfer {
 public:
  // `ready` is where the transfer lists itself while it holds body bytes
  // not yet handed over (see flush); it outlives the transfer.
  Transfer(std::uint64_t id, std::unique_ptr<TransferPlan> plan, std::vector<Transfer*>& ready);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sets every option of the exchange on `spare`, an easy handle of the same
  // connection pool that a finished exchange gave back (reset to its
  // defaults first), or on a new one when there is none. The transfer owns
  // the handle from then on. `url` is the plan's URL parsed already, kept
  // alive by the transfer while it runs; without it libcurl parses the text.
  Expected<void> setup(CURL* spare, std::shared_ptr<CURLU> url);
  // Gives up the easy handle of an exchange libcurl reported done and
  // removed, for a later exchange of the same pool.
  CURL* release_easy() { return std::exchange(easy_, nullptr); }
  // Delivers `error` as the outcome of an exchange that never started.
  void fail(Error error);
  // Delivers the outcome once libcurl reports the exchange done.
  void complete(CURLcode code);
  // Lifts a pause of the body (the consumer made room).
  void resume();
  // Hands over the body bytes libcurl gave since the last flush as one
  // piece, then the head when it came meanwhile. libcurl gives a chunked
  // body chunk by chunk, often several from one read of the socket, and the
  // head of a short answer with its body: the driver flushes once libcurl
  // returns, so the consumer wakes once per read, not per chunk.
  void flush();
  // From now on the body's pieces are read and dropped. False when that
  // could last without bound (the exchange has no time limit): the caller
  // abandons the transfer instead.
  bool discard_rest();

  std::uint64_t id() const { return id_; }
  void* share() const { return plan_->client->pool->handle(); }  // the pool's CURLSH
  CURL* easy() const { return easy_; }

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
  void header_line(std::string_view line);
  std::size_t body_piece(const char* data, std::size_t n);
  std::size_t stream_piece(const char* data, std::size_t n);
  std::size_t queue_piece(const char* data, std::size_t n);
  void deliver_head();
  void list_for_flush();
  Error error_of(CURLcode code) const;

  const std::uint64_t id_;
  std::unique_ptr<TransferPlan> plan_;
  CURL* easy_ = nullptr;
  std::shared_ptr<CURLU> url_;  // read by libcurl at each (re)connect of the exchange
  char error_buffer_[CURL_ERROR_SIZE] = {};

  // The response as it arrives.
  std::uint16_t status_ = 0;
  std::vector<Header> head_fields_;
  bool head_sent_ = false;
  bool final_head_ = false;  // the final head is complete (maybe held back for its body)
  bool body_started_ = false;
  std::string body_;
  std::vector<Transfer*>& ready_;
  bool listed_ = false;    // in ready_
  std::string pending_;    // body bytes of a streamed exchange not yet handed over
  bool head_due_ = false;  // the head goes with the next flush
  bool too_large_ = false;
  bool receiver_gone_ = false;
  bool paused_ = false;
  bool discarding_ = false;
  std::size_t discarded_ = 0;
};

}  // namespace qavo::http::detail

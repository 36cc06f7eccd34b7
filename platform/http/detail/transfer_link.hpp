#pragma once
// The awaiting side's hold on a running transfer. Destroying or abandoning
// the link ends the transfer at once (its connection is closed); releasing it
// lets a transfer that has ended be forgotten.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace qavo::http::detail {

// Read-ahead bound of one streamed body, shared by the transfer strand, which
// fills, and the consumer, which drains. Both decisions (pause when full,
// resume once there is room) are taken under `mu`, so a pause can never be
// missed by the consumer that would have to lift it.
struct FlowControl {
  explicit FlowControl(std::size_t max_buffered) : limit(max_buffered) {}
  const std::size_t limit;
  std::mutex mu;
  std::size_t buffered = 0;  // bytes handed over and not yet taken (under mu)
  bool paused = false;       // the transfer waits for room (under mu)
};

class TransferLink {
 public:
  TransferLink() = default;
  TransferLink(std::uint64_t id, std::shared_ptr<FlowControl> flow) : id_(id), flow_(std::move(flow)) {}
  TransferLink(TransferLink&& other) noexcept;
  TransferLink& operator=(TransferLink&& other) noexcept;
  TransferLink(const TransferLink&) = delete;
  TransferLink& operator=(const TransferLink&) = delete;
  ~TransferLink() { abandon(); }

  // The consumer took `n` bytes of the body; a paused transfer resumes once
  // it is below its bound.
  void consumed(std::size_t n);
  // Ends the transfer now (nothing more is delivered).
  void abandon();
  // Nothing more is wanted of the body: the transfer reads the rest and
  // drops it, so that its connection can serve the next request (see
  // StreamingResponse::discard_rest).
  void discard_rest();
  // Forgets a transfer that has ended.
  void release() { id_ = 0; }

 private:
  std::uint64_t id_ = 0;
  std::shared_ptr<FlowControl> flow_;
};

}  // namespace qavo::http::detail

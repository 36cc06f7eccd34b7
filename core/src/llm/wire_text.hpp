#pragma once
// What a request writer keeps of a message it has written: the message's
// text in one provider's format, and the digest of the content it was
// written from. A long conversation sends its whole history with every
// request; each message is escaped once and its text appended after that.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace qavo::llm {

// Which writer made a text: formats differ, so one never reuses another's.
enum class WireFormat : std::uint8_t { chat, messages };

// The 128-bit digest of a message's content (see request_text.hpp).
using WireDigest = std::array<std::uint64_t, 2>;

struct WireText {
  WireFormat format;
  WireDigest digest;
  std::string text;  // JSON, as the writer splices it into a body
};

// The newest text written of the message (or tool definition) holding the
// slot. Copies of the message share it, which is safe: the text is
// immutable and is only reused once the check its kind of text keeps (a
// digest, or the content itself) shows the copy still has the content it
// was written from. A slot takes no part in comparing messages. One message
// may be written by two requests at once, so the pointer is read and
// replaced under a spin lock held for a pointer copy only (a history copy
// copies every slot: this is cheaper than the library's atomic shared
// pointer).
//
// A message that can no longer change (one in a conversation's shared
// front) has its text checked against its content once: the slot then
// holds it as checked, and later requests take it without the digest. A
// copy of the message may be changed, so it starts unchecked.
template <class Text>
class TextSlot {
 public:
  TextSlot() = default;
  TextSlot(const TextSlot& other) noexcept : held_(other.load()) {}
  TextSlot& operator=(const TextSlot& other) noexcept {
    if (this != &other) store(other.load());
    return *this;
  }

  std::shared_ptr<const Text> load() const noexcept {
    Locked locked(busy_);
    return held_;
  }
  // The text when it was stored as checked, else none.
  std::shared_ptr<const Text> load_checked() const noexcept {
    Locked locked(busy_);
    return checked_ ? held_ : nullptr;
  }
  // `checked`: the text is the one of this message's content, and the
  // message can no longer change.
  void store(std::shared_ptr<const Text> text, bool checked = false) const noexcept {
    {
      Locked locked(busy_);
      held_.swap(text);
      checked_ = checked;
    }
    // The old text, if this was its last holder, is freed outside the lock.
  }

  friend bool operator==(const TextSlot&, const TextSlot&) noexcept { return true; }

 private:
  struct Locked {
    explicit Locked(std::atomic_flag& flag) noexcept : flag_(flag) {
      while (flag_.test_and_set(std::memory_order_acquire)) {
      }
    }
    ~Locked() { flag_.clear(std::memory_order_release); }
    std::atomic_flag& flag_;
  };

  mutable std::atomic_flag busy_;
  mutable std::shared_ptr<const Text> held_;
  mutable bool checked_ = false;  // guarded by busy_
};

using WireTextSlot = TextSlot<WireText>;

// A tool definition's text, with the definition it was written from (see
// request_text.hpp).
struct ToolText;

}  // namespace qavo::llm

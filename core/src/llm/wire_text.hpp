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
  // What the writer noted of the content beside the text (its own flags),
  // so that splicing the text need not look at the message again.
  std::uint8_t facts = 0;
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
// keeps that text for as long as it lives, and later requests borrow it
// with one load, neither locking nor counting a reference (a long
// conversation's front is most of every request). A copy of the message
// may be changed, so it starts unchecked.
template <class Text>
class TextSlot {
 public:
  TextSlot() = default;
  TextSlot(const TextSlot& other) noexcept : held_(other.load()) {}
  TextSlot& operator=(const TextSlot& other) noexcept {
    if (this == &other) return *this;
    std::shared_ptr<const Text> text = other.load();
    std::shared_ptr<const Text> checked;
    {
      Locked locked(busy_);
      held_.swap(text);
      // Only a message nobody reads is assigned to: what was checked of
      // its old content goes.
      checked_held_.swap(checked);
      checked_.store(nullptr, std::memory_order_relaxed);
    }
    // The old texts, if this was their last holder, are freed outside the lock.
    return *this;
  }

  std::shared_ptr<const Text> load() const noexcept {
    Locked locked(busy_);
    return held_;
  }
  // The text stored as checked, else none. It stays while the slot does.
  const Text* load_checked() const noexcept { return checked_.load(std::memory_order_acquire); }
  // `checked`: the text is the one of this message's content, and the
  // message can no longer change. The first text stored as checked is the
  // one the slot keeps; a later one (another format's) is only the newest.
  void store(std::shared_ptr<const Text> text, bool checked = false) const noexcept {
    {
      Locked locked(busy_);
      if (checked && !checked_held_) {
        checked_held_ = text;
        checked_.store(text.get(), std::memory_order_release);
      }
      held_.swap(text);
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
  mutable std::shared_ptr<const Text> checked_held_;    // guarded by busy_; set once
  mutable std::atomic<const Text*> checked_ = nullptr;  // checked_held_'s text, read without the lock
};

using WireTextSlot = TextSlot<WireText>;

// A tool definition's text, with the definition it was written from (see
// request_text.hpp).
struct ToolText;

}  // namespace qavo::llm

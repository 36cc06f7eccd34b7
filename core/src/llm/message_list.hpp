#pragma once
// A conversation in two parts: a front shared by whoever holds it and never
// changed again, and the messages after it. A long conversation's runs start
// from the session's whole history; sharing it instead of copying it keeps a
// turn's cost from growing with the conversation.
#include <cstddef>
#include <iterator>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "llm/message.hpp"

namespace qavo::llm {

// A borrowed view of a conversation: `fixed` (messages that can no longer
// change while anyone holds them) followed by `rest`. The holder keeps both
// alive while the view is used.
class MessageList {
 public:
  MessageList() = default;
  // A plain vector: every message may still change.
  MessageList(const std::vector<Message>& all) noexcept
      : rest_(all) {}  // NOLINT(google-explicit-constructor)
  MessageList(std::span<const Message> fixed, std::span<const Message> rest) noexcept
      : fixed_(fixed), rest_(rest) {}
  // A conversation's shared front, the whole of it fixed, and the messages
  // after it; `front` must outlive the list.
  MessageList(const std::shared_ptr<const std::vector<Message>>& front,
              std::span<const Message> rest) noexcept
      : fixed_(*front), rest_(rest), front_(&front) {}

  std::size_t size() const noexcept { return fixed_.size() + rest_.size(); }
  bool empty() const noexcept { return size() == 0; }
  const Message& operator[](std::size_t i) const noexcept {
    return i < fixed_.size() ? fixed_[i] : rest_[i - fixed_.size()];
  }
  const Message& back() const noexcept { return (*this)[size() - 1]; }
  // Whether message `i` sits in the front that can no longer change.
  bool is_fixed(std::size_t i) const noexcept { return i < fixed_.size(); }
  std::size_t fixed_size() const noexcept { return fixed_.size(); }
  // The shared front the fixed messages are, when the list was made of one
  // (a writer may keep what it wrote of them for the front's next request).
  const std::shared_ptr<const std::vector<Message>>* front() const noexcept { return front_; }

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Message;
    using difference_type = std::ptrdiff_t;
    using pointer = const Message*;
    using reference = const Message&;
    iterator() = default;
    iterator(const MessageList* list, std::size_t at) noexcept : list_(list), at_(at) {}
    const Message& operator*() const noexcept { return (*list_)[at_]; }
    const Message* operator->() const noexcept { return &(*list_)[at_]; }
    iterator& operator++() noexcept {
      ++at_;
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator before = *this;
      ++at_;
      return before;
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.at_ == b.at_; }

   private:
    const MessageList* list_ = nullptr;
    std::size_t at_ = 0;
  };
  iterator begin() const noexcept { return {this, 0}; }
  iterator end() const noexcept { return {this, size()}; }

  // A copy of every message, in order.
  std::vector<Message> to_vector() const {
    std::vector<Message> out;
    out.reserve(size());
    out.insert(out.end(), fixed_.begin(), fixed_.end());
    out.insert(out.end(), rest_.begin(), rest_.end());
    return out;
  }

 private:
  std::span<const Message> fixed_;
  std::span<const Message> rest_;
  const std::shared_ptr<const std::vector<Message>>* front_ = nullptr;
};

// An owned conversation: the shared front (absent: none) and the messages
// after it, which are this holder's own. Only what edits earlier messages
// pays for a private copy of the front (edit).
class History {
 public:
  using Front = std::shared_ptr<const std::vector<Message>>;

  History() = default;
  History(std::vector<Message> own) noexcept : own_(std::move(own)) {}  // NOLINT(google-explicit-constructor)
  History(Front front, std::vector<Message> own) noexcept : front_(std::move(front)), own_(std::move(own)) {}

  std::size_t size() const noexcept { return front_size() + own_.size(); }
  bool empty() const noexcept { return size() == 0; }
  std::size_t front_size() const noexcept { return front_ ? front_->size() : 0; }
  void push_back(Message m) { own_.push_back(std::move(m)); }
  MessageList view() const noexcept { return front_ ? MessageList(front_, own_) : MessageList(own_); }

  // The shared front and the messages after it, as they are.
  const Front& front() const noexcept { return front_; }
  std::vector<Message>& own() noexcept { return own_; }
  const std::vector<Message>& own() const noexcept { return own_; }

  // The whole conversation as one vector the holder may change: the front
  // is copied in first, once, and no longer shared.
  std::vector<Message>& edit() {
    if (front_) {
      std::vector<Message> whole;
      whole.reserve(front_->size() + own_.size());
      whole.insert(whole.end(), front_->begin(), front_->end());
      whole.insert(whole.end(), std::make_move_iterator(own_.begin()), std::make_move_iterator(own_.end()));
      own_ = std::move(whole);
      front_.reset();
    }
    return own_;
  }
  // The whole conversation as one vector, taken out of this history.
  std::vector<Message> take_all() && { return std::move(edit()); }

 private:
  Front front_;
  std::vector<Message> own_;
};

}  // namespace qavo::llm

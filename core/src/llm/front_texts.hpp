#pragma once
// The texts of conversations' shared fronts, one joined text each, kept by
// a client for the next request of the same conversation. A long
// conversation's front is most of every body it sends; its messages' own
// texts lie apart in memory, and gathering hundreds of them costs several
// times what copying one joined text does.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "llm/message_list.hpp"

namespace qavo::llm {

class FrontTexts {
 public:
  // The first `count` messages of `front`, their texts joined as the writer
  // splices them (commas between, none around; a message that is not sent
  // adds nothing). A front only ever grows at its end (History), so a text
  // of its first messages stays true while the front lives.
  struct Entry {
    std::weak_ptr<const std::vector<Message>> front;
    std::size_t count = 0;
    std::string text;
  };

  // Fronts whose joined text is shorter are not kept: their messages are
  // few, and the memory would go to idle sessions.
  static constexpr std::size_t kSmallest = 16 << 10;
  static constexpr std::size_t kEntries = 8;  // conversations kept, the most recent

  // The entry kept for `front`, taken out so that no other request writes
  // it meanwhile; an empty one for `front` when none is kept.
  Entry take(const History::Front& front);
  // Keeps `entry` for the next request when its text is long enough and its
  // front lives, in place of an older entry of the same front.
  void give(Entry entry);

 private:
  std::mutex mutex_;
  std::vector<Entry> entries_;  // the most recently given last
};

}  // namespace qavo::llm

#pragma once
// A thread's doorbell: an eventfd it sleeps on, rung from any thread. The
// end of a blocking wait rings it, and so does wake_a_waiting_thread() while
// the thread is listed (WaitEnd, and a thread lent to the scheduler).
#include <chrono>
#include <memory>

namespace qavo::rt::detail {

class Bell {
 public:
  Bell();
  ~Bell();
  Bell(const Bell&) = delete;
  Bell& operator=(const Bell&) = delete;

  void ring() noexcept;
  // Sleeps until rung, until `timeout` (none: for good), or until a signal
  // handler ran on this thread; 1 rung, 0 timed out, -1 interrupted.
  int sleep(const std::chrono::nanoseconds* timeout) noexcept;

 private:
  void drain() noexcept;
  int fd_;
};

// The calling thread's bell, made on first use; shared, so that whoever may
// still ring it keeps it open.
std::shared_ptr<Bell> this_thread_bell();

// While it lives, wake_a_waiting_thread() may ring `bell` (the longest
// listed first); a ring that found none listed rings the next listed.
class ListedBell {
 public:
  explicit ListedBell(Bell* bell);
  ~ListedBell();
  ListedBell(const ListedBell&) = delete;
  ListedBell& operator=(const ListedBell&) = delete;

 private:
  Bell* bell_;
};

}  // namespace qavo::rt::detail

#pragma once
// Threads that a test hands out as a search's or a walk's spawn function,
// joined when the object goes.
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qavo::file_search::testing {

class HelperThreads {
 public:
  HelperThreads() = default;
  HelperThreads(const HelperThreads&) = delete;
  HelperThreads& operator=(const HelperThreads&) = delete;
  ~HelperThreads() {
    for (std::thread& t : threads_) t.join();
  }

  std::function<void(std::function<void()>)> spawner() {
    return [this](std::function<void()> fn) {
      std::lock_guard lock(m_);
      threads_.emplace_back(std::move(fn));
    };
  }

 private:
  std::mutex m_;
  std::vector<std::thread> threads_;
};

}  // namespace qavo::file_search::testing

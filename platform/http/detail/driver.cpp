#include "platform/http/detail/driver.hpp"

#include <curl/curl.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/http/detail/transfer.hpp"

namespace qavo::http::detail {
namespace {

struct Start {
  std::uint64_t id;
  std::unique_ptr<TransferPlan> plan;
};
struct Abandon {
  std::uint64_t id;
};
struct Resume {
  std::uint64_t id;
};
struct ReleaseShare {
  void* share;
};
using Command = std::variant<Start, Abandon, Resume, ReleaseShare>;

// The longest name that fits Linux's 15 bytes.
constexpr const char* kThreadName = "qavo-code-http";
// curl_multi_poll returns at the latest after this, whatever libcurl's timers
// say; a wake-up or a timer due earlier ends it sooner.
constexpr int kPollMillis = 1000;

class Driver {
 public:
  Driver() {
    // Thread-safe in this libcurl; done once before the first handle.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    if (!multi_) std::abort();
    thread_ = std::thread([this] { run(); });
  }

  void post(Command c) {
    {
      std::lock_guard lock(mu_);
      inbox_.push_back(std::move(c));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), kThreadName);
    std::vector<Command> batch;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        batch.swap(inbox_);
      }
      for (auto& c : batch) std::visit([this](auto& cmd) { apply(cmd); }, c);
      batch.clear();
      int running = 0;
      curl_multi_perform(multi_, &running);
      collect_done();
      curl_multi_poll(multi_, nullptr, 0, kPollMillis, nullptr);
    }
  }

  void apply(Start& s) {
    auto t = std::make_unique<Transfer>(s.id, std::move(s.plan));
    if (auto ok = t->setup(); !ok) {
      t->fail(std::move(ok).error());
      return;
    }
    if (CURLMcode mc = curl_multi_add_handle(multi_, t->easy()); mc != CURLM_OK) {
      t->fail(Error(curl_multi_strerror(mc)));
      return;
    }
    live_.emplace(s.id, std::move(t));
  }

  void apply(const Abandon& a) {
    auto it = live_.find(a.id);
    if (it == live_.end()) return;  // it has ended already
    // Removing a transfer that has not ended closes its connection.
    curl_multi_remove_handle(multi_, it->second->easy());
    live_.erase(it);
  }

  void apply(const Resume& r) {
    auto it = live_.find(r.id);
    if (it != live_.end()) it->second->resume();
  }

  void apply(const ReleaseShare& r) { curl_share_cleanup(r.share); }

  void collect_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      char* priv = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
      auto* t = reinterpret_cast<Transfer*>(priv);
      // Removed before the outcome is delivered, so that the connection is
      // back in its pool when the awaiting side sends its next request.
      curl_multi_remove_handle(multi_, easy);
      t->complete(code);
      live_.erase(t->id());
    }
  }

  CURLM* multi_ = nullptr;
  std::mutex mu_;
  std::vector<Command> inbox_;                                         // under mu_
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> live_;  // transfer thread only
  std::thread thread_;
};

// Never destroyed: transfers may still run while static destructors do.
Driver& driver() {
  static Driver* d = new Driver();
  return *d;
}

std::atomic<std::uint64_t> g_next_id{1};

}  // namespace

void start_driver() { (void)driver(); }

TransferLink start_transfer(std::unique_ptr<TransferPlan> plan, std::shared_ptr<FlowControl> flow) {
  std::uint64_t id = g_next_id.fetch_add(1, std::memory_order_relaxed);
  driver().post(Start{id, std::move(plan)});
  return TransferLink(id, std::move(flow));
}

void abandon_transfer(std::uint64_t id) { driver().post(Abandon{id}); }
void resume_transfer(std::uint64_t id) { driver().post(Resume{id}); }
void release_share(void* share) { driver().post(ReleaseShare{share}); }

}  // namespace qavo::http::detail

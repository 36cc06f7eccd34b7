#include "platform/http/detail/driver.hpp"

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/http/detail/cloexec.hpp"
#include "platform/http/detail/transfer.hpp"
#include "platform/http/tls_state.hpp"
#include "platform/runtime/fork.hpp"
#include "platform/runtime/runtime.hpp"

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
struct Discard {
  std::uint64_t id;
};
struct ReleaseShare {
  void* share;
};
using Command = std::variant<Start, Abandon, Resume, Discard, ReleaseShare>;

// Every libcurl call runs on this strand of the runtime. The sockets' readiness
// comes from the runtime's own reactor (libcurl's socket interface), so the
// worker that reads a piece of a body also resumes the task awaiting it,
// without handing it across threads.
class Driver {
  static constexpr long kMaxIdleConnections = 128;
  // Easy handles kept per pool for its next exchanges: a few cover the
  // calls one client makes at a time.
  static constexpr std::size_t kMaxSpareHandles = 8;

 public:
  Driver() : strand_(rt::new_strand()), timer_(strand_) {
    // Thread-safe in this libcurl; done once before the first handle.
    keep_tls_state_past_exit();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = multi_init_cloexec();
    if (!multi_) std::abort();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Driver::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Driver::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, static_cast<void*>(this));
    // By default a pool keeps four idle connections per transfer still
    // running, so the tail of a burst of parallel requests to one server
    // closes most of the connections the next burst has to open again.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
  }

  // Deferred: a task that starts or ends a transfer goes on to wait, so on a
  // worker the strand runs right after it on the same thread instead of
  // waking another one (off the workers this is a plain post).
  void post(Command c) {
    boost::asio::defer(strand_, [this, c = std::move(c)]() mutable {
      std::visit([this](auto& cmd) { apply(cmd); }, c);
      after_curl();
    });
  }

 private:
  // One socket libcurl asked to watch; its descriptor does not own the fd.
  struct Watch {
    explicit Watch(rt::Executor ex) : descriptor(std::move(ex)) {}
    boost::asio::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_IN / _OUT / _INOUT
    bool reading = false;
    bool writing = false;
    bool removed = false;
  };

  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    return static_cast<Driver*>(self)->watch(fd, what) ? 0 : -1;
  }

  static int on_timer(CURLM*, long timeout_ms, void* self) {
    static_cast<Driver*>(self)->set_timer(timeout_ms);
    return 0;
  }

  // False when the socket cannot be watched (libcurl then fails its transfer).
  bool watch(curl_socket_t fd, int what) {
    auto it = watches_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it == watches_.end()) return true;
      Watch& w = *it->second;
      w.removed = true;
      // Waits still pending end aborted; the fd stays libcurl's to close.
      boost::system::error_code ignored;
      w.descriptor.cancel(ignored);
      (void)w.descriptor.release();
      watches_.erase(it);
      return true;
    }
    if (it == watches_.end()) {
      auto w = std::make_shared<Watch>(strand_);
      boost::system::error_code ec;
      w->descriptor.assign(fd, ec);
      if (ec) return false;
      it = watches_.emplace(fd, std::move(w)).first;
    }
    Watch& w = *it->second;
    if ((w.wanted & CURL_POLL_OUT) && !(what & CURL_POLL_OUT) && !w.reading && !w.writing && !reregister(w))
      return false;
    w.wanted = what;
    arm(it->second);
    return true;
  }

  // Once the request has gone out libcurl only reads. A descriptor the
  // reactor watched for writing stays registered so: every read wait begun
  // on it re-arms the registration, and the socket, writable all along, is
  // reported so again (edge-triggered) after every read, one more trip
  // through the reactor per piece of the body. Registered anew for reading
  // alone, once per exchange, while no wait is pending on it.
  static bool reregister(Watch& w) {
    const int fd = w.descriptor.release();
    boost::system::error_code ec;
    w.descriptor.assign(fd, ec);
    return !ec;
  }

  void arm(const std::shared_ptr<Watch>& w) {
    using Descriptor = boost::asio::posix::stream_descriptor;
    if (w->wanted & CURL_POLL_IN) wait(w, &Watch::reading, Descriptor::wait_read, CURL_CSELECT_IN);
    if (w->wanted & CURL_POLL_OUT) wait(w, &Watch::writing, Descriptor::wait_write, CURL_CSELECT_OUT);
  }

  // At most one wait per direction; `waiting` is that direction's flag.
  void wait(const std::shared_ptr<Watch>& w, bool Watch::*waiting,
            boost::asio::posix::stream_descriptor::wait_type type, int direction) {
    if ((*w).*waiting) return;
    (*w).*waiting = true;
    w->descriptor.async_wait(type, [this, w, waiting, direction](boost::system::error_code ec) {
      (*w).*waiting = false;
      ready(w, ec, direction);
    });
  }

  void ready(const std::shared_ptr<Watch>& w, boost::system::error_code ec, int direction) {
    if (w->removed || ec == boost::asio::error::operation_aborted) return;
    int running = 0;
    curl_multi_socket_action(multi_, w->descriptor.native_handle(), ec ? CURL_CSELECT_ERR : direction,
                             &running);
    after_curl();
    // Still watched: wait again for what libcurl still wants.
    if (!w->removed) arm(w);
  }

  // libcurl moves its timeout on every step of every transfer. Moving the
  // timer each time would cancel its wait, and every cancelled wait is a
  // completion that wakes a worker; so the timer is moved only when libcurl
  // wants to be called earlier than it is set for. A wait that ends too
  // early sets it again, and "at once" runs as a deferred call on the strand.
  void set_timer(long timeout_ms) {
    if (timeout_ms < 0) {
      wanted_.reset();  // a pending wait then finds nothing to do
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    wanted_ = now + std::chrono::milliseconds(timeout_ms);
    if (timeout_ms == 0) {
      if (!timeout_deferred_) {
        timeout_deferred_ = true;
        boost::asio::defer(strand_, [this] {
          timeout_deferred_ = false;
          timer_due();
        });
      }
      return;
    }
    if (!armed_ || *armed_ > *wanted_) arm(*wanted_);
  }

  void arm(std::chrono::steady_clock::time_point at) {
    armed_ = at;
    // Cancels the wait set before, whose handler then returns at once.
    timer_.expires_at(at);
    timer_.async_wait([this](boost::system::error_code ec) {
      if (ec == boost::asio::error::operation_aborted) return;
      armed_.reset();
      timer_due();
    });
  }

  void timer_due() {
    if (!wanted_) return;
    if (*wanted_ > std::chrono::steady_clock::now()) {
      if (!armed_ || *armed_ > *wanted_) arm(*wanted_);
      return;
    }
    wanted_.reset();  // libcurl sets the next one from inside the call
    int running = 0;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    after_curl();
  }

  void apply(Start& s) {
    std::shared_ptr<CURLU> url = parsed_url(s.plan->url);
    auto t = std::make_unique<Transfer>(s.id, std::move(s.plan), ready_);
    if (auto ok = t->setup(take_spare(t->share()), std::move(url)); !ok) {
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

  void apply(const Discard& d) {
    auto it = live_.find(d.id);
    if (it == live_.end() || it->second->discard_rest()) return;
    curl_multi_remove_handle(multi_, it->second->easy());
    live_.erase(it);
  }

  void apply(const Resume& r) {
    auto it = live_.find(r.id);
    if (it != live_.end()) it->second->resume();
  }

  // The pool's spare handles go before it: each holds the share.
  void apply(const ReleaseShare& r) {
    if (auto it = spare_.find(r.share); it != spare_.end()) {
      for (CURL* easy : it->second) curl_easy_cleanup(easy);
      spare_.erase(it);
    }
    curl_share_cleanup(r.share);
  }

  // An easy handle that a finished exchange of the pool gave back, or null.
  // A new handle costs more than a reset one: its allocations and defaults.
  CURL* take_spare(void* share) {
    auto it = spare_.find(share);
    if (it == spare_.end() || it->second.empty()) return nullptr;
    CURL* easy = it->second.back();
    it->second.pop_back();
    return easy;
  }

  void give_spare(void* share, CURL* easy) {
    std::vector<CURL*>& spares = spare_[share];
    if (spares.size() < kMaxSpareHandles) {
      spares.push_back(easy);
    } else {
      curl_easy_cleanup(easy);
    }
  }

  // `url` parsed as libcurl parses the text it is given, kept for the next
  // exchanges to the same address: a client posts to one or a few, and
  // libcurl parses a text anew for every exchange. Null when the text does
  // not parse; libcurl then refuses the text itself, with its own error.
  std::shared_ptr<CURLU> parsed_url(const std::string& url) {
    for (const ParsedUrl& p : urls_) {
      if (p.handle && p.text == url) return p.handle;
    }
    std::shared_ptr<CURLU> handle(curl_url(), &curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(),
                                CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
      return nullptr;
    // A transfer that runs keeps its own reference: replacing one here is safe.
    urls_[next_url_] = ParsedUrl{url, handle};
    next_url_ = (next_url_ + 1) % urls_.size();
    return handle;
  }

  // After every call into libcurl: the body bytes it gave handed over, then
  // the transfers it finished.
  void after_curl() {
    while (!ready_.empty()) ready_.back()->flush();  // each flush unlists its transfer
    collect_done();
  }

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
      give_spare(t->share(), t->release_easy());
      live_.erase(t->id());
    }
  }

  rt::Executor strand_;
  boost::asio::steady_timer timer_;
  // On the strand only: when libcurl wants its timeout call, when the
  // timer's pending wait ends, and whether an "at once" call is queued.
  std::optional<std::chrono::steady_clock::time_point> wanted_, armed_;
  bool timeout_deferred_ = false;
  CURLM* multi_ = nullptr;
  // On the strand only.
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> live_;
  std::vector<Transfer*> ready_;                         // live transfers holding body bytes to hand over
  std::unordered_map<void*, std::vector<CURL*>> spare_;  // by pool (its share)
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  struct ParsedUrl {
    std::string text;
    std::shared_ptr<CURLU> handle;
  };
  std::array<ParsedUrl, 8> urls_;  // the addresses of the latest exchanges, any pool's
  std::size_t next_url_ = 0;       // the entry a new address replaces
};

// Never destroyed: transfers may still run while static destructors do. A
// child made by fork gets a driver of its own, with connections of its own:
// the inherited multi handle and its connections are the parent's, whose
// replies would come to whichever process read first, and closing them
// would end the parent's exchanges (fork.hpp).
Driver& driver() {
  static rt::PerProcess<Driver> d;
  return d.get();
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
void discard_transfer(std::uint64_t id) { driver().post(Discard{id}); }
void resume_transfer(std::uint64_t id) { driver().post(Resume{id}); }
void release_share(void* share) { driver().post(ReleaseShare{share}); }

}  // namespace qavo::http::detail

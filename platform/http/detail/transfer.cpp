#include "platform/http/detail/transfer.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "platform/http/detail/cloexec.hpp"

namespace qavo::http::detail {
namespace {

// What a transfer told to drop the rest of its body reads before it gives
// up and closes the connection instead: enough for the end of an answer
// (a last event, the chunked terminator), not for a stream that goes on.
constexpr std::size_t kMaxDiscardedBytes = 64 * 1024;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// "HTTP/1.1 404 Not Found" or "HTTP/2 200": the three digits after the first blank.
std::uint16_t parse_status(std::string_view line) {
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  auto rest = trim(line.substr(sp + 1)).substr(0, 3);
  unsigned code = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
  if (ec != std::errc() || end != rest.data() + rest.size() || rest.size() != 3) return 0;
  return static_cast<std::uint16_t>(code);
}

}  // namespace

Transfer::Transfer(std::uint64_t id, std::unique_ptr<TransferPlan> plan, std::vector<Transfer*>& ready)
    : id_(id), plan_(std::move(plan)), ready_(ready) {}

Transfer::~Transfer() {
  if (listed_) std::erase(ready_, this);
  // The easy handle goes first: it holds the pool's share, which the plan's
  // client state keeps alive.
  if (easy_) curl_easy_cleanup(easy_);
}

Expected<void> Transfer::setup(CURL* spare, std::shared_ptr<CURLU> url) {
  if (spare) {
    // Every option back to its default; what an easy handle keeps across a
    // reset (its share among them) is the same for every exchange of a pool.
    curl_easy_reset(spare);
    easy_ = spare;
  } else {
    easy_ = curl_easy_init();
  }
  if (!easy_) return std::unexpected(Error("could not create a transfer handle"));
  const ClientOptions& opts = plan_->client->options;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy_, option, value);
  };

  set(CURLOPT_PRIVATE, static_cast<void*>(this));
  set(CURLOPT_ERRORBUFFER, error_buffer_);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_OPENSOCKETFUNCTION, &open_cloexec_socket);
  // Transfers run on a runtime worker: abandoning one while its name lookup
  // runs must not join the resolver thread there (it is left to finish alone).
  set(CURLOPT_QUICK_EXIT, 1L);
  url_ = std::move(url);
  if (url_) {
    set(CURLOPT_CURLU, url_.get());
  } else {
    set(CURLOPT_URL, plan_->url.c_str());
  }
  // Only the web's two schemes, also after a redirect.
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // HTTP/1.1 keeps pausing a streamed body simple and well trodden: one
  // transfer per connection, no stream windows.
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_SHARE, plan_->client->pool->handle());
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  // The head of a proxy tunnel is not the response.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (opts.total_timeout) set(CURLOPT_TIMEOUT_MS, static_cast<long>(opts.total_timeout->count()));
  if (opts.proxy == ProxyMode::NoProxy) {
    // An empty proxy and a wildcard exclusion: the environment is not read.
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
  }
  if (opts.follow_redirects) {
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, static_cast<long>(opts.max_redirects));
  }
  if (opts.user_agent) set(CURLOPT_USERAGENT, opts.user_agent->c_str());
  // The empty string offers every encoding this libcurl can decode.
  if (opts.decompress) set(CURLOPT_ACCEPT_ENCODING, "");

  switch (plan_->method) {
    case Method::Get: set(CURLOPT_HTTPGET, 1L); break;
    case Method::Post: set(CURLOPT_POST, 1L); break;
    case Method::Delete: set(CURLOPT_CUSTOMREQUEST, "DELETE"); break;
  }
  if (plan_->shared_body || plan_->body || plan_->method == Method::Post) {
    // Read by libcurl in place, again at each resend of the exchange.
    if (!plan_->shared_body && !plan_->body) plan_->body.emplace();
    const std::string& bytes = plan_->shared_body ? *plan_->shared_body : *plan_->body;
    set(CURLOPT_POSTFIELDS, bytes.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
  }

  set(CURLOPT_HTTPHEADER, plan_->head->list());

  if (rc != CURLE_OK) return std::unexpected(Error(curl_easy_strerror(rc)));
  return {};
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  static_cast<Transfer*>(self)->header_line(std::string_view(data, size * count));
  return size * count;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self) {
  return static_cast<Transfer*>(self)->body_piece(data, size * count);
}

void Transfer::header_line(std::string_view line) {
  if (body_started_) return;  // trailer fields are not part of the head
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new head: after an interim (1xx) response or a followed redirect.
    status_ = parse_status(line);
    head_fields_.clear();
    return;
  }
  if (line.empty()) {
    // The end of a head. It is the final one unless it is interim or a
    // redirect that libcurl may follow; a head taken for a redirect that is
    // not followed after all is delivered with its body or at the end.
    bool interim = status_ / 100 == 1;
    bool may_follow = plan_->client->options.follow_redirects && status_ / 100 == 3 &&
                      std::any_of(head_fields_.begin(), head_fields_.end(),
                                  [](const Header& h) { return header_name_equal(h.name, "Location"); });
    if (!interim && !may_follow && plan_->stream) {
      final_head_ = true;
      // Handed over once libcurl returns, with the body bytes of the same
      // read (see flush): the awaiting task wakes once for both.
      if (!plan_->client->options.head_with_body) {
        head_due_ = true;
        list_for_flush();
      }
    }
    return;
  }
  if (is_blank(line.front())) {
    // An obsolete folded continuation of the previous field.
    if (!head_fields_.empty()) {
      auto more = trim(line);
      if (!more.empty()) {
        head_fields_.back().value += ' ';
        head_fields_.back().value += more;
      }
    }
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  head_fields_.push_back(
      Header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
}

std::size_t Transfer::body_piece(const char* data, std::size_t n) {
  body_started_ = true;
  if (plan_->stream) return stream_piece(data, n);
  if (plan_->max_body_bytes) {
    const std::size_t cap = *plan_->max_body_bytes;
    if (body_.size() + n > cap) {
      // Keep one byte past the cap, so the caller sees it was passed, and
      // stop the transfer: returning less than offered aborts it.
      body_.append(data, cap + 1 - body_.size());
      too_large_ = true;
      return 0;
    }
  }
  body_.append(data, n);
  return n;
}

std::size_t Transfer::stream_piece(const char* data, std::size_t n) {
  if (discarding_) {
    discarded_ += n;
    if (discarded_ <= kMaxDiscardedBytes) return n;
    receiver_gone_ = true;
    return 0;  // aborts the transfer
  }
  if (receiver_gone_) return 0;
  if (!head_sent_) head_due_ = true;
  const std::size_t taken = n == 0 ? 0 : queue_piece(data, n);
  if (head_due_ || !pending_.empty()) list_for_flush();
  return taken;
}

void Transfer::list_for_flush() {
  if (listed_) return;
  listed_ = true;
  ready_.push_back(this);
}

std::size_t Transfer::queue_piece(const char* data, std::size_t n) {
  {
    FlowControl& flow = *plan_->stream->flow;
    std::lock_guard lock(flow.mu);
    if (flow.buffered >= flow.limit) {
      // libcurl keeps this piece and offers it again once resumed.
      flow.paused = true;
      paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    flow.buffered += n;
  }
  pending_.append(data, n);
  return n;
}

void Transfer::flush() {
  if (listed_) {
    listed_ = false;
    std::erase(ready_, this);
  }
  if (!plan_->stream) return;
  // The piece goes into the channel before a head still held back is handed
  // over, so the task the head wakes finds it there instead of waiting again.
  if (!pending_.empty() && !receiver_gone_ && !plan_->stream->chunks.send(std::exchange(pending_, {})))
    receiver_gone_ = true;
  pending_.clear();
  if (head_due_ && !head_sent_) deliver_head();
  head_due_ = false;
}

void Transfer::deliver_head() {
  head_sent_ = true;
  Head head{status_, Headers()};
  for (auto& f : head_fields_) head.headers.add(std::move(f.name), std::move(f.value));
  head_fields_.clear();
  if (!plan_->stream->head.send(std::move(head))) receiver_gone_ = true;
}

void Transfer::resume() {
  if (!paused_) return;
  paused_ = false;
  // May run the write callback at once with the piece held back.
  curl_easy_pause(easy_, CURLPAUSE_CONT);
}

bool Transfer::discard_rest() {
  if (!plan_->stream || !plan_->client->options.total_timeout) return false;
  discarding_ = true;
  // A paused transfer waits for a consumer that is gone.
  resume();
  return true;
}

Error Transfer::error_of(CURLcode code) const {
  Error error = error_buffer_[0] != '\0'
                    ? Error(std::string(error_buffer_, ::strnlen(error_buffer_, CURL_ERROR_SIZE)))
                    : Error(curl_easy_strerror(code));
  // A connection refused, reset or closed before any reply: the same request
  // sent again may well get through.
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return std::move(error).with_retry(Error::Retry::transient);
    default: return error;
  }
}

void Transfer::fail(Error error) {
  if (plan_->whole) {
    (void)plan_->whole->send(std::unexpected(std::move(error)));
  } else if (plan_->stream) {
    (void)plan_->stream->head.send(std::unexpected(std::move(error)));
  }
  plan_->whole.reset();
  plan_->stream.reset();
}

void Transfer::complete(CURLcode code) {
  // libcurl has let go of the exchange: a shared body goes back to its owner
  // before the outcome wakes the caller, who may send the next one.
  plan_->shared_body.reset();
  if (plan_->whole) {
    if (code == CURLE_OK || (too_large_ && code == CURLE_WRITE_ERROR)) {
      long status = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
      Response r;
      r.status = static_cast<std::uint16_t>(status);
      for (auto& f : head_fields_) r.headers.add(std::move(f.name), std::move(f.value));
      r.body = std::move(body_);
      r.too_large = too_large_;
      (void)plan_->whole->send(std::move(r));
    } else {
      (void)plan_->whole->send(std::unexpected(error_of(code)));
    }
    plan_->whole.reset();
    return;
  }
  if (!plan_->stream) return;
  // The last bytes read, and a head they were to bring, before the end.
  flush();
  // A final head held back for its body goes now, before how the body ended.
  if (!head_sent_ && final_head_) deliver_head();
  if (!head_sent_) {
    if (code != CURLE_OK) {
      (void)plan_->stream->head.send(std::unexpected(error_of(code)));
    } else {
      deliver_head();
    }
  } else if (code != CURLE_OK && !receiver_gone_) {
    (void)plan_->stream->chunks.send(std::unexpected(error_of(code)));
  }
  // Dropping the outlet closes the channel: the end of the body.
  plan_->stream.reset();
}

}  // namespace qavo::http::detail

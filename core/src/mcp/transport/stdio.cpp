#include "mcp/transport/stdio.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "mcp/peer_text.hpp"
#include "platform/json/write.hpp"
#include "platform/process/child.hpp"
#include "platform/process/command.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/whitespace.hpp"
#include "platform/trace/log.hpp"

namespace qavo::mcp {
namespace {

// What the transport and its tasks share: the requests waiting for a
// response and whether the server is still there.
// The server's response, or nullopt when the time limit passed first.
using Reply = std::optional<KeptResponse>;

struct Link {
  struct Waiting {
    rt::OneshotSender<Reply> tx;
    std::uint64_t serial;
    rt::Clock::time_point deadline;
  };
  mutable std::mutex mu;  // held for map operations only, never across a wait
  std::unordered_map<std::uint64_t, Waiting> pending;
  std::uint64_t next_serial = 0;
  std::atomic<bool> peer_gone{false};

  // The serial of the new entry, or nullopt once the server is gone.
  std::optional<std::uint64_t> insert(std::uint64_t id, rt::OneshotSender<Reply> tx,
                                      rt::Clock::time_point deadline) {
    std::optional<Waiting> replaced;  // dropped after the lock is released
    std::lock_guard lock(mu);
    if (peer_gone.load()) return std::nullopt;
    const std::uint64_t serial = next_serial++;
    auto [it, fresh] = pending.try_emplace(id, Waiting{std::move(tx), serial, deadline});
    if (!fresh) {
      replaced.emplace(std::move(it->second));
      it->second = Waiting{std::move(tx), serial, deadline};
    }
    return serial;
  }

  // Fails every request whose deadline has passed; gives the earliest
  // deadline still waiting.
  std::optional<rt::Clock::time_point> expire(rt::Clock::time_point now) {
    std::vector<Waiting> late;
    std::optional<rt::Clock::time_point> next;
    {
      std::lock_guard lock(mu);
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->second.deadline <= now) {
          late.push_back(std::move(it->second));
          it = pending.erase(it);
          continue;
        }
        if (!next || it->second.deadline < *next) next = it->second.deadline;
        ++it;
      }
    }
    for (Waiting& w : late) (void)w.tx.send(std::nullopt);
    return next;
  }

  // Removes the entry unless a later request of the same id replaced it.
  void remove(std::uint64_t id, std::uint64_t serial) {
    std::optional<Waiting> gone;
    std::lock_guard lock(mu);
    auto it = pending.find(id);
    if (it == pending.end() || it->second.serial != serial) return;
    gone.emplace(std::move(it->second));
    pending.erase(it);
  }

  void deliver(KeptResponse response) {
    std::optional<Waiting> found;
    {
      std::lock_guard lock(mu);
      auto it = pending.find(*response.response.id);
      if (it == pending.end()) return;  // late or unasked: dropped
      found.emplace(std::move(it->second));
      pending.erase(it);
    }
    (void)found->tx.send(Reply(std::move(response)));  // a waiter already gone drops it
  }

  // The server went away: every waiting request fails now, and no new one
  // is taken.
  void shut_down() {
    std::unordered_map<std::uint64_t, Waiting> failed;
    {
      std::lock_guard lock(mu);
      peer_gone.store(true);
      failed.swap(pending);
    }
  }

  std::size_t size() const {
    std::lock_guard lock(mu);
    return pending.size();
  }
};

// Removes a request's entry when its wait ends in any way, cancellation
// included, so a server that never answers cannot make the table grow.
class PendingEntry {
 public:
  PendingEntry(std::shared_ptr<Link> link, std::uint64_t id, std::uint64_t serial)
      : link_(std::move(link)), id_(id), serial_(serial) {}
  PendingEntry(const PendingEntry&) = delete;
  PendingEntry& operator=(const PendingEntry&) = delete;
  ~PendingEntry() { link_->remove(id_, serial_); }

 private:
  std::shared_ptr<Link> link_;
  std::uint64_t id_;
  std::uint64_t serial_;
};

// Lines of a pipe, each at most `max` bytes: a longer one is reported as
// overlong (its text dropped) so a server cannot make the buffer grow
// without bound. A line is handed out as a view into the buffer, valid until
// the next call: the common line costs no copy of its own.
class LineReader {
 public:
  struct Line {
    std::string_view text;
    bool overlong = false;
  };

  LineReader(proc::PipeReader pipe, std::size_t max) : pipe_(std::move(pipe)), max_(max) {}

  // The next line without its line feed; nullopt at the end of the stream.
  rt::Task<Expected<std::optional<Line>>> next() {
    // What the previous call handed out is spent now.
    if (start_ == buffer_.size()) {
      buffer_.clear();
      start_ = 0;
      scanned_ = 0;
    }
    for (;;) {
      if (auto nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
        Line line{skipping_ ? std::string_view() : std::string_view(buffer_).substr(start_, nl - start_),
                  skipping_};
        start_ = nl + 1;
        scanned_ = start_;
        skipping_ = false;
        co_return std::optional<Line>(line);
      }
      scanned_ = buffer_.size();
      if (buffer_.size() - start_ > max_) {
        buffer_.clear();
        start_ = 0;
        scanned_ = 0;
        skipping_ = true;
      }
      if (eof_) {
        if (buffer_.size() == start_ && !skipping_) co_return std::optional<Line>();
        Line line{skipping_ ? std::string_view() : std::string_view(buffer_).substr(start_), skipping_};
        start_ = buffer_.size();
        scanned_ = start_;
        skipping_ = false;
        co_return std::optional<Line>(line);
      }
      // The lines handed out are spent: their bytes make room for more.
      if (start_ > 0) {
        buffer_.erase(0, start_);
        scanned_ -= start_;
        start_ = 0;
      }
      auto got = co_await pipe_.read_some(buffer_);
      if (!got) co_return std::unexpected(std::move(got).error());
      if (*got == 0) eof_ = true;
    }
  }

 private:
  proc::PipeReader pipe_;
  std::size_t max_;
  std::string buffer_;
  std::size_t start_ = 0;    // where the bytes not yet handed out begin
  std::size_t scanned_ = 0;  // [start_, scanned_) holds no line feed
  bool skipping_ = false;
  bool eof_ = false;
};

// One line for the child's standard input; `done` learns whether it was
// written.
struct Outgoing {
  std::string line;
  std::optional<rt::OneshotSender<bool>> done;
};

// The child's standard input. A line goes straight into the pipe from the
// task that sends it while the pipe has room and nothing is queued, so a
// request costs no hand-off to another task; what does not fit at once
// (the server reads slowly) goes through the writer task, in order, and
// the direct way stays shut until that queue has drained. A line is never
// split between the two ways.
struct Outbox {
  enum class Sent { Written, Queued, Failed };

  Outbox(proc::PipeWriter p, rt::Sender<Outgoing> q, std::shared_ptr<Link> l)
      : pipe(std::move(p)), queue(std::move(q)), link(std::move(l)) {}

  std::mutex mu;  // held over a write that never waits, never across co_await
  // Written directly only under mu while `queued` is 0; otherwise the
  // writer task owns it.
  proc::PipeWriter pipe;
  std::optional<rt::Sender<Outgoing>> queue;  // reset when the transport closes
  std::size_t queued = 0;                     // lines handed to the writer task, not yet written
  bool broken = false;                        // a write failed: nothing more goes out
  std::shared_ptr<Link> link;                 // shut down when a write fails

  // Writes `line` now when it can. On Queued the line's rest is the writer
  // task's (counted in `queued`); on nullopt others are queued before it,
  // and the caller queues it behind them (counted already: see unqueue).
  std::optional<Sent> send_now(std::string& line, std::optional<rt::OneshotSender<bool>>& done) {
    std::unique_lock lock(mu);
    if (broken || !queue) return Sent::Failed;
    if (queued > 0) {
      ++queued;  // the caller queues it
      return std::nullopt;
    }
    auto n = pipe.try_write(line);
    if (!n) {
      broken = true;
      lock.unlock();
      trace::error("Failed to write to MCP stdin: {}", n.error().to_string());
      link->shut_down();
      return Sent::Failed;
    }
    if (*n == line.size()) return Sent::Written;
    // The pipe is full: the rest goes next, through the writer task, whose
    // queue is empty now (nothing is counted), so it has room.
    if (!queue->try_send(Outgoing{line.substr(*n), std::move(done)})) {
      broken = true;  // half a line went out and the writer task is gone
      return Sent::Failed;
    }
    ++queued;
    return Sent::Queued;
  }

  // A line queued by its caller has left the count without being written.
  void unqueue() {
    std::lock_guard lock(mu);
    --queued;
  }
};

// The answer to a request of the server: an empty result to "ping", "Method
// not found" to anything else this client does not serve.
std::string answer_server_request(const json::Value& message) {
  json::Ordered reply = json::Ordered::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = json::Ordered::parse(json::dump(message.at("id")));
  if (message.at("method") == "ping")
    reply["result"] = json::Ordered::object();
  else
    reply["error"] = json::Ordered{{"code", -32601}, {"message", "Method not found"}};
  return json::dump(reply) + "\n";
}

// A line that must not wait (the reader's answers to the server): written
// now, or queued behind the others when there is room.
bool send_without_waiting(Outbox& out, std::string line) {
  std::optional<rt::OneshotSender<bool>> done;
  auto sent = out.send_now(line, done);
  if (sent) return *sent != Outbox::Sent::Failed;
  std::optional<rt::Sender<Outgoing>> queue;
  {
    std::lock_guard lock(out.mu);
    queue = out.queue;
  }
  if (queue && queue->try_send(Outgoing{std::move(line), std::nullopt})) return true;
  out.unqueue();
  return false;
}

bool has_member(const json::Node& object, std::string_view key) {
  for (std::size_t m = 0; m < object.member_count(); ++m)
    if (object.key(m).text == key) return true;
  return false;
}

// The server's request or notification (rare): read as a free-form value.
void handle_server_message(const json::Document& doc, std::string_view line, Outbox& outgoing,
                           const rt::Sender<McpNotification>& notes) {
  const json::Value parsed = json::to_value(doc);
  const auto id = parsed.find("id");
  if (id != parsed.end() && !id->is_null()) {
    if (!send_without_waiting(outgoing, answer_server_request(parsed)))
      trace::debug("MCP server request left unanswered: the outgoing queue is full");
    return;
  }
  if (auto n = read_notification(line)) {
    if (!notes.try_send(McpNotification::from_json_rpc(*n)))
      trace::debug("MCP notification dropped: {}", clip_peer_text(n->method));
    return;
  }
  trace::warn("Unknown MCP message: {}", clip_peer_text(line));
}

// A line is parsed once; a response, the common case, is read from that
// parse without building a free-form copy of the message first, and is
// handed to its request together with the parse, where the result stands.
void handle_line(std::string_view raw, Link& link, Outbox& outgoing,
                 const rt::Sender<McpNotification>& notes) {
  const std::string_view line = text::trim(raw);
  if (line.empty()) return;
  auto message = std::make_shared<RawMessage>();
  message->text.assign(line);
  auto doc = json::parse_node(message->text);
  if (doc && doc->kind == json::Node::Kind::Object) {
    message->doc = std::move(*doc);
    // A message with a method is the server's request or notification, never
    // the response to a request of ours, whatever its id.
    if (has_member(message->doc, "method"))
      return handle_server_message(message->doc, message->text, outgoing, notes);
    if (auto r = read_kept_response(std::move(message))) {
      if (r->response.id) link.deliver(std::move(*r));
      return;
    }
  }
  trace::warn("Unknown MCP message: {}", clip_peer_text(line));
}

rt::Task<void> read_stdout(proc::PipeReader out, std::shared_ptr<Link> link, std::shared_ptr<Outbox> outgoing,
                           rt::Sender<McpNotification> notes) {
  LineReader lines(std::move(out), McpStdioTransport::kMaxLineBytes);
  for (;;) {
    auto line = co_await lines.next();
    if (!line) {
      trace::error("Failed to read MCP stdout: {}", line.error().to_string());
      break;
    }
    if (!*line) {
      trace::debug("MCP stdout closed");
      break;
    }
    if ((*line)->overlong) {
      trace::warn("MCP message longer than {} bytes dropped", McpStdioTransport::kMaxLineBytes);
      continue;
    }
    if (!text::is_valid_utf8((*line)->text)) {
      trace::error("Failed to read MCP stdout: {}", "stream did not contain valid UTF-8");
      break;
    }
    handle_line((*line)->text, *link, *outgoing, notes);
  }
  link->shut_down();
}

rt::Task<void> write_stdin(std::shared_ptr<Outbox> out, rt::Receiver<Outgoing> lines,
                           std::shared_ptr<Link> link) {
  while (auto item = co_await lines.recv()) {
    // The pipe is this task's while the line is counted in `queued`.
    auto written = co_await out->pipe.write_all(std::move(item->line));
    {
      std::lock_guard lock(out->mu);
      --out->queued;
      if (!written) out->broken = true;
    }
    if (item->done) (void)item->done->send(written.has_value());
    if (!written) {
      trace::error("Failed to write to MCP stdin: {}", written.error().to_string());
      break;
    }
  }
  link->shut_down();
}

// Fails the requests whose time limit has passed. The limit is the same for
// every request, so one that starts later never ends earlier than the one
// this task sleeps for: no request has to wake it, and a request's wait
// arms no timer of its own.
rt::Task<void> expire_requests(std::shared_ptr<Link> link, std::chrono::milliseconds limit) {
  const auto idle = std::max<rt::Clock::duration>(limit, std::chrono::milliseconds(10));
  for (;;) {
    const auto now = rt::Clock::now();
    const auto next = link->expire(now);
    co_await rt::sleep_until(next.value_or(now + idle));
  }
}

// Nothing reads a server's standard error, but a full pipe would stall the
// server: its lines go to the debug log, cut short.
rt::Task<void> drain_stderr(proc::PipeReader err) {
  LineReader lines(std::move(err), 64 * 1024);
  for (;;) {
    auto line = co_await lines.next();
    if (!line || !*line) co_return;
    if (!(*line)->overlong && !(*line)->text.empty())
      trace::debug("MCP server stderr: {}", clip_peer_text(text::to_utf8_lossy((*line)->text)));
  }
}

std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000);
  return fmt::format("{}", static_cast<double>(d.count()) / 1000.0);
}

}  // namespace

struct McpStdioTransport::State {
  std::shared_ptr<Link> link = std::make_shared<Link>();
  std::atomic<bool> connected{true};
  std::chrono::milliseconds timeout{0};
  int pid = 0;
  std::shared_ptr<Outbox> outgoing;
  mutable std::mutex mu;  // guards child and notifications
  std::optional<proc::Child> child;
  std::optional<rt::Receiver<McpNotification>> notifications;
  rt::JoinHandle<void> reader, writer, drain, expiry;

  std::string timed_out_text() const { return "MCP request timed out after " + seconds_text(timeout) + "s"; }
};

rt::Task<Expected<std::shared_ptr<McpStdioTransport>>> McpStdioTransport::spawn_with_timeout(
    std::string command, std::vector<std::string> args, std::map<std::string, std::string> env,
    std::uint64_t timeout_secs) {
  // Far beyond any sensible limit; keeps the conversion in range.
  const std::uint64_t secs = std::min<std::uint64_t>(timeout_secs, 100'000'000);
  co_return co_await spawn(std::move(command), std::move(args), std::move(env),
                           std::chrono::milliseconds(secs * 1000));
}

rt::Task<Expected<std::shared_ptr<McpStdioTransport>>> McpStdioTransport::spawn(
    std::string command, std::vector<std::string> args, std::map<std::string, std::string> env,
    std::chrono::milliseconds timeout) {
  proc::Command cmd(command);
  cmd.args(std::move(args)).env_clear();
  for (std::string_view name : kInheritedEnv)
    if (const char* value = std::getenv(std::string(name).c_str())) cmd.env(std::string(name), value);
  for (auto& [name, value] : env) cmd.env(name, value);
  cmd.stdin_mode(proc::Stdio::piped).stdout_mode(proc::Stdio::piped).stderr_mode(proc::Stdio::piped);
  cmd.kill_on_drop(true);
  auto child = cmd.spawn();
  // The arguments stay out of the message: they may carry tokens.
  if (!child)
    co_return std::unexpected(std::move(child).error().context("Failed to spawn MCP server: " + command));
  if (!child->stdin_pipe().is_open()) co_return std::unexpected(Error("No stdin"));
  if (!child->stdout_pipe().is_open()) co_return std::unexpected(Error("No stdout"));

  auto state = std::make_shared<State>();
  state->timeout = timeout;
  state->pid = child->pid();
  auto [line_tx, line_rx] = rt::channel<Outgoing>(kOutgoingCapacity);
  auto [note_tx, note_rx] = rt::channel<McpNotification>(kNotificationCapacity);
  state->outgoing = std::make_shared<Outbox>(std::move(child->stdin_pipe()), std::move(line_tx), state->link);
  state->notifications.emplace(std::move(note_rx));
  state->writer = rt::spawn(write_stdin(state->outgoing, std::move(line_rx), state->link));
  state->reader = rt::spawn(
      read_stdout(std::move(child->stdout_pipe()), state->link, state->outgoing, std::move(note_tx)));
  state->drain = rt::spawn(drain_stderr(std::move(child->stderr_pipe())));
  state->expiry = rt::spawn(expire_requests(state->link, timeout));
  state->child.emplace(std::move(*child));
  co_return std::shared_ptr<McpStdioTransport>(new McpStdioTransport(std::move(state)));
}

McpStdioTransport::~McpStdioTransport() {
  state_->reader.abort();
  state_->writer.abort();
  state_->drain.abort();
  state_->expiry.abort();
  std::lock_guard lock(state_->mu);
  state_->child.reset();  // kills a child still running and reaps it in the background
}

bool McpStdioTransport::is_connected() const {
  return state_->connected.load() && !state_->link->peer_gone.load();
}

namespace {

// The line of a message: its text and the line feed, in the text's buffer
// (which has room for it).
std::string line_of(std::string text) {
  text += '\n';
  return text;
}

// The rest of send_line once send_now found others queued before the line
// (counted already): through the writer task's queue, waiting for room
// until `deadline`. Nullopt when the limit passed.
rt::Task<std::optional<bool>> send_queued(std::shared_ptr<Outbox> out, std::string line,
                                          std::optional<rt::OneshotSender<bool>> done,
                                          rt::Clock::time_point deadline) {
  // Uncounted again unless the writer task got it, whichever way the wait
  // ends (cancellation included).
  struct Counted {
    Outbox& out;
    bool handed_over = false;
    ~Counted() {
      if (!handed_over) out.unqueue();
    }
  } counted{*out};
  std::optional<rt::Sender<Outgoing>> queue;
  {
    std::lock_guard lock(out->mu);
    queue = out->queue;
  }
  if (!queue) co_return false;
  const auto left = std::max(rt::Clock::duration::zero(), deadline - rt::Clock::now());
  // Built apart: g++ 12 destroys a braced temporary inside a co_await
  // expression twice.
  Outgoing item{std::move(line), std::move(done)};
  auto queued = co_await rt::timeout(left, queue->send(std::move(item)));
  if (!queued) co_return std::nullopt;
  counted.handed_over = queued->has_value();
  co_return counted.handed_over;
}

// Sends one line: directly when it can, else through the writer task's
// queue (see send_queued).
rt::Task<std::optional<bool>> send_line(std::shared_ptr<Outbox> out, std::string line,
                                        std::optional<rt::OneshotSender<bool>> done,
                                        rt::Clock::time_point deadline) {
  if (auto sent = out->send_now(line, done)) {
    if (*sent == Outbox::Sent::Written && done) (void)done->send(true);
    co_return *sent != Outbox::Sent::Failed;
  }
  co_return co_await send_queued(std::move(out), std::move(line), std::move(done), deadline);
}

}  // namespace

rt::Task<Expected<JsonRpcResponse>> McpStdioTransport::request(JsonRpcRequest request) const {
  auto kept = co_await request_kept(std::move(request));
  if (!kept) co_return std::unexpected(std::move(kept).error());
  co_return to_response(std::move(*kept));
}

rt::Task<Expected<KeptResponse>> McpStdioTransport::request_kept(JsonRpcRequest request) const {
  if (!is_connected()) co_return std::unexpected(Error(std::string(kTransportNotConnected)));
  auto [tx, rx] = rt::oneshot<Reply>();
  const std::uint64_t id = request.id;
  // The time limit covers the wait for room in the queue too, so a server
  // that stops reading cannot hold a request forever; the wait for the
  // response is ended by the expiry task.
  const auto deadline = rt::Clock::now() + state_->timeout;
  auto serial = state_->link->insert(id, std::move(tx), deadline);
  if (!serial) co_return std::unexpected(Error(std::string(kTransportNotConnected)));
  PendingEntry entry(state_->link, id, *serial);
  // A request's line goes out from here in the common case, without a
  // coroutine of its own (send_line's first step, inline).
  std::string line = line_of(to_text(request));
  std::optional<rt::OneshotSender<bool>> no_word;
  std::optional<bool> sent;
  if (auto now = state_->outgoing->send_now(line, no_word))
    sent = *now != Outbox::Sent::Failed;
  else
    sent = co_await send_queued(state_->outgoing, std::move(line), std::nullopt, deadline);
  if (!sent) co_return std::unexpected(Error(state_->timed_out_text()));
  if (!*sent) co_return std::unexpected(Error("Failed to send request"));
  auto got = co_await rx.recv();
  if (!got) co_return std::unexpected(Error("Response channel closed"));
  if (!*got) co_return std::unexpected(Error(state_->timed_out_text()));
  co_return std::move(**got);
}

rt::Task<Expected<void>> McpStdioTransport::notify(JsonRpcNotification notification) const {
  if (!is_connected()) co_return std::unexpected(Error(std::string(kTransportNotConnected)));
  // Waits until the line is written: a handshake whose closing notification
  // never reached the server has failed.
  auto [tx, rx] = rt::oneshot<bool>();
  const auto deadline = rt::Clock::now() + state_->timeout;
  std::optional<rt::OneshotSender<bool>> done(std::move(tx));
  auto sent = co_await send_line(state_->outgoing, line_of(to_text(notification)), std::move(done), deadline);
  if (!sent || !*sent) co_return std::unexpected(Error("Failed to send notification"));
  // Still with the writer task when the pipe was full: wait for its word.
  if (auto now = rx.try_recv(); now || now.error() == rt::TryRecvError::Closed) {
    if (!now || !*now) co_return std::unexpected(Error("Failed to send notification"));
    co_return Expected<void>{};
  }
  const auto left = std::max(rt::Clock::duration::zero(), deadline - rt::Clock::now());
  auto written = co_await rt::timeout(left, rx.recv());
  if (!written || !*written || !**written) co_return std::unexpected(Error("Failed to send notification"));
  co_return Expected<void>{};
}

rt::Receiver<McpNotification> McpStdioTransport::notifications() const {
  std::lock_guard lock(state_->mu);
  if (!state_->notifications) return closed_notifications();
  auto rx = std::move(*state_->notifications);
  state_->notifications.reset();
  return rx;
}

rt::Task<void> McpStdioTransport::close() const {
  state_->connected.store(false);
  {
    // The writer task ends once what is queued is written.
    std::lock_guard lock(state_->outgoing->mu);
    state_->outgoing->queue.reset();
  }
  std::optional<proc::Child> child;
  {
    std::lock_guard lock(state_->mu);
    child.swap(state_->child);
  }
  if (child && child->kill_group()) (void)co_await child->wait();
  state_->link->shut_down();
}

int McpStdioTransport::pid() const { return state_->pid; }

std::size_t McpStdioTransport::pending() const { return state_->link->size(); }

}  // namespace qavo::mcp

#include "mcp/transport/stdio.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "jsonrpc/message.hpp"
#include "jsonrpc/outbox.hpp"
#include "jsonrpc/pending_table.hpp"
#include "mcp/peer_text.hpp"
#include "mcp/transport/incoming.hpp"
#include "platform/json/write.hpp"
#include "platform/process/child.hpp"
#include "platform/process/command.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/whitespace.hpp"
#include "platform/trace/log.hpp"

namespace qavo::mcp {
namespace {

// The requests waiting for a response; also failed by a response too long
// to read, and closed once the server is gone.
using detail::Reply;
using Table = detail::ReplyTable;

// The child's standard input: the link's single writer (jsonrpc::Outbox),
// a line written straight into the pipe by its sender while nothing is
// queued ahead and the pipe has room. A failed write is logged once and
// closes the link, so that every waiting request fails at once; the
// transport's texts say what a refused line was.
struct Unwritten {
  bool late = false;  // the request's time limit passed waiting for room
};
using Outbox = jsonrpc::Outbox<Unwritten>;

std::pair<Outbox, rt::Task<void>> stdin_outbox(proc::PipeWriter pipe, std::shared_ptr<Table> link) {
  auto in = std::make_shared<proc::PipeWriter>(std::move(pipe));
  auto failed = [link](const Error& e) {
    trace::error("Failed to write to MCP stdin: {}", e.to_string());
    link->close();
    return Unwritten{};
  };
  Outbox::Sink sink;
  sink.write_now = [in, failed](std::string_view line) -> std::expected<std::size_t, Unwritten> {
    auto n = in->try_write(line);
    if (!n) return std::unexpected(failed(n.error()));
    return *n;
  };
  sink.write = [in, failed](jsonrpc::Frame line) -> rt::Task<Outbox::Written> {
    auto written = co_await in->write_all(std::move(line.bytes));
    if (!written) co_return std::unexpected(failed(written.error()));
    co_return Outbox::Written{};
  };
  return Outbox::make(std::move(sink), McpStdioTransport::kOutgoingCapacity,
                      [](jsonrpc::Refusal why) { return Unwritten{why == jsonrpc::Refusal::Late}; });
}

// The server's notification (rare): handed on when there is room.
void handle_notification(std::string_view line, const rt::Sender<McpNotification>& notes,
                         const NotificationTap& tap) {
  if (auto n = read_notification(line)) {
    McpNotification note = McpNotification::from_json_rpc(*n);
    tap(note);
    if (!notes.try_send(std::move(note)))
      trace::debug("MCP notification dropped: {}", clip_peer_text(n->method));
    return;
  }
  trace::warn("Unknown MCP message: {}", clip_peer_text(line));
}

// A line is parsed once; a response, the common case, is read from that
// parse without building a free-form copy of the message first, and is
// handed to its request together with the parse, where the result stands.
void handle_line(std::string raw, Table& link, const Outbox& outgoing,
                 const rt::Sender<McpNotification>& notes, const NotificationTap& tap) {
  const std::string_view trimmed = text::trim(raw);
  if (trimmed.empty()) return;
  auto in = detail::read_incoming(trimmed.size() == raw.size() ? std::move(raw) : std::string(trimmed));
  if (!in) {
    trace::warn("Unknown MCP message: {}", clip_peer_text(in.error()));
    return;
  }
  const jsonrpc::Shape& shape = in->shape;
  switch (shape.kind) {
    case jsonrpc::Kind::Request:
      if (!outgoing.post(jsonrpc::Frame{jsonrpc::answer_request(*shape.id, shape.method) + "\n"}))
        trace::debug("MCP server request left unanswered: the outgoing queue is full");
      return;
    case jsonrpc::Kind::Notification: return handle_notification(in->message->text, notes, tap);
    case jsonrpc::Kind::Response:
      if (auto r = read_kept_response(in->message)) {
        if (r->response.id) {
          const std::uint64_t id = *r->response.id;
          (void)link.deliver(id, Reply{std::move(*r), {}});
        }
        return;
      }
      break;
    case jsonrpc::Kind::Invalid:
      if (detail::fail_refused_request(*in, link)) return;
      break;
  }
  trace::warn("Unknown MCP message: {}", clip_peer_text(in->message->text));
}

// A line over the bound: its request, when its head names it, fails now
// rather than waiting out its time limit.
void handle_overlong(std::string_view head, Table& link) {
  const std::string reason = fmt::format("MCP message longer than {} bytes", jsonrpc::kMaxMessageBytes);
  std::uint64_t id = 0;
  const std::optional<std::string> text = jsonrpc::id_in_head(head);
  if (text && std::from_chars(text->data(), text->data() + text->size(), id).ec == std::errc() &&
      link.deliver(id, Reply{std::nullopt, reason})) {
    trace::warn("{}: request {} failed", reason, id);
    return;
  }
  trace::warn("{} dropped", reason);
}

// A read the transport itself cancelled (closed or dropped) is an ordered
// end, not a fault of the server.
bool is_own_cancellation(const Error& e) {
  static const std::string cancelled = Error::from(IoError::from_errno(ECANCELED)).message();
  return e.message() == cancelled;
}

rt::Task<void> read_stdout(proc::PipeReader out, std::shared_ptr<Table> link, Outbox outgoing,
                           rt::Sender<McpNotification> notes, std::shared_ptr<const std::atomic<bool>> open,
                           std::shared_ptr<const NotificationTap> tap) {
  for (;;) {
    auto line = co_await out.read_line(jsonrpc::kMaxMessageBytes);
    if (!line) {
      if (open->load() && !is_own_cancellation(line.error()))
        trace::error("Failed to read MCP stdout: {}", line.error().to_string());
      else
        trace::debug("MCP stdout reader stopped");
      break;
    }
    if (!*line) {
      trace::debug("MCP stdout closed");
      break;
    }
    if ((*line)->overlong) {
      handle_overlong((*line)->text, *link);
      continue;
    }
    // Noise like any other line that is no message: the link goes on.
    if (!text::is_valid_utf8((*line)->text)) {
      trace::warn("MCP message that is not UTF-8 skipped: {}",
                  clip_peer_text(text::to_utf8_lossy((*line)->text)));
      continue;
    }
    handle_line(std::move((*line)->text), *link, outgoing, notes, *tap);
  }
  link->close();
}

// Fails the requests whose time limit has passed. No request is given less
// than the request limit, and this task never sleeps longer than that, so a
// request that starts while it sleeps never ends before it wakes: no request
// has to wake it, and a request's wait arms no timer of its own. (A
// handshake may be given more.)
rt::Task<void> expire_requests(std::shared_ptr<Table> link, std::chrono::milliseconds limit,
                               std::string timed_out) {
  const auto idle = std::max<rt::Clock::duration>(limit, std::chrono::milliseconds(10));
  for (;;) {
    const auto now = rt::Clock::now();
    const auto next = link->expire(now, [&] { return Reply{std::nullopt, timed_out}; });
    co_await rt::sleep_until(std::min(next.value_or(now + idle), now + idle));
  }
}

// Nothing reads a server's standard error, but a full pipe would stall the
// server: its lines go to the debug log, cut short.
rt::Task<void> drain_stderr(proc::PipeReader err) {
  for (;;) {
    auto line = co_await err.read_line(64 * 1024);
    if (!line || !*line) co_return;
    if (!(*line)->overlong && !(*line)->text.empty())
      trace::debug("MCP server stderr: {}", clip_peer_text(text::to_utf8_lossy((*line)->text)));
  }
}

}  // namespace

struct McpStdioTransport::State {
  std::shared_ptr<Table> link = std::make_shared<Table>();
  // False once the transport is closed or dropped: its reader's end is then
  // no fault.
  std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(true);
  std::chrono::milliseconds timeout{0};
  int pid = 0;
  std::optional<Outbox> outgoing;
  mutable std::mutex mu;  // guards child and notifications
  std::optional<proc::Child> child;
  std::optional<rt::Receiver<McpNotification>> notifications;
  std::optional<std::string> end_reason;  // under mu: how a child that ended on its own ended
  rt::JoinHandle<void> reader, writer, drain, expiry;

  std::string timed_out_text() const { return mcp::timed_out_text(timeout); }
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
  auto [note_tx, note_rx] = rt::channel<McpNotification>(kNotificationCapacity);
  auto [outgoing, writer] = stdin_outbox(std::move(child->stdin_pipe()), state->link);
  state->outgoing.emplace(outgoing);
  state->notifications.emplace(std::move(note_rx));
  state->writer = rt::spawn(std::move(writer));
  auto tap = std::make_shared<NotificationTap>();
  state->reader = rt::spawn(read_stdout(std::move(child->stdout_pipe()), state->link, std::move(outgoing),
                                        std::move(note_tx), state->connected, tap));
  state->drain = rt::spawn(drain_stderr(std::move(child->stderr_pipe())));
  state->expiry = rt::spawn(expire_requests(state->link, timeout, state->timed_out_text()));
  state->child.emplace(std::move(*child));
  std::shared_ptr<McpStdioTransport> transport(new McpStdioTransport(std::move(state)));
  transport->tap_ = std::move(tap);
  co_return transport;
}

McpStdioTransport::~McpStdioTransport() {
  state_->connected->store(false);
  state_->reader.abort();
  state_->writer.abort();
  state_->drain.abort();
  state_->expiry.abort();
  std::lock_guard lock(state_->mu);
  state_->child.reset();  // kills a child still running and reaps it in the background
}

bool McpStdioTransport::is_connected() const { return state_->connected->load() && !state_->link->closed(); }

namespace {

// The line of a message: its text and the line feed, in the text's buffer
// (which has room for it).
jsonrpc::Frame line_of(std::string text) {
  text += '\n';
  return jsonrpc::Frame{std::move(text)};
}

}  // namespace

rt::Task<Expected<JsonRpcResponse>> McpStdioTransport::request(JsonRpcRequest request) const {
  auto kept = co_await request_kept(std::move(request));
  if (!kept) co_return std::unexpected(std::move(kept).error());
  co_return to_response(std::move(*kept));
}

rt::Task<Expected<KeptResponse>> McpStdioTransport::request_kept(JsonRpcRequest request) const {
  return request_within(std::move(request), state_->timeout);
}

rt::Task<Expected<KeptResponse>> McpStdioTransport::request_within(JsonRpcRequest request,
                                                                   std::chrono::milliseconds limit) const {
  if (!is_connected()) co_return std::unexpected(Error(std::string(kTransportNotConnected)));
  const std::uint64_t id = request.id;
  // Never less than the request limit (see expire_requests).
  limit = std::max(limit, state_->timeout);
  // The time limit covers the wait for room in the queue too, so a server
  // that stops reading cannot hold a request forever; the wait for the
  // response is ended by the expiry task.
  const auto deadline = rt::Clock::now() + limit;
  Table::Entry entry = state_->link->insert(id, deadline);
  if (!entry.accepted()) co_return std::unexpected(Error(std::string(kTransportNotConnected)));
  // A request's line goes out from here in the common case, without a
  // coroutine of its own (the outbox's first step, inline).
  jsonrpc::Frame line = line_of(to_text(request));
  std::optional<Outbox::Written> sent = state_->outgoing->offer(line);
  if (!sent) sent = co_await state_->outgoing->queue(std::move(line), deadline);
  if (!*sent && (*sent).error().late) co_return std::unexpected(Error(timed_out_text(limit)));
  if (!*sent) co_return std::unexpected(Error("Failed to send request"));
  auto got = co_await entry.slot().recv();
  if (!got) co_return std::unexpected(Error("Response channel closed"));
  if (!got->response) {
    // The expiry task names the request limit; this request had its own.
    if (limit != state_->timeout && got->failure == state_->timed_out_text())
      co_return std::unexpected(Error(timed_out_text(limit)));
    co_return std::unexpected(Error(std::move(got->failure)));
  }
  co_return std::move(*got->response);
}

rt::Task<Expected<void>> McpStdioTransport::notify(JsonRpcNotification notification) const {
  if (!is_connected()) co_return std::unexpected(Error(std::string(kTransportNotConnected)));
  // Waits until the line is written: a handshake whose closing notification
  // never reached the server has failed.
  const auto deadline = rt::Clock::now() + state_->timeout;
  jsonrpc::Frame line = line_of(to_text(notification));
  auto written = co_await state_->outgoing->send(std::move(line), deadline);
  if (!written) co_return std::unexpected(Error("Failed to send notification"));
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
  // Its output ended before this close: the child ended on its own, and its
  // status (kept by the zombie) says how.
  const bool ended_alone = state_->link->closed();
  state_->connected->store(false);
  state_->outgoing->close();  // the writer task ends once what is queued is written
  std::optional<proc::Child> child;
  {
    std::lock_guard lock(state_->mu);
    child.swap(state_->child);
  }
  if (child && child->kill_group()) {
    auto status = co_await child->wait();
    if (ended_alone && status) {
      std::string why = status->signal ? fmt::format("killed by signal {}", *status->signal)
                        : status->code ? fmt::format("exited with status {}", *status->code)
                                       : std::string("exited with an unknown status");
      std::lock_guard lock(state_->mu);
      state_->end_reason = std::move(why);
    }
  }
  state_->link->close();
}

std::optional<std::string> McpStdioTransport::end_reason() const {
  std::lock_guard lock(state_->mu);
  return state_->end_reason;
}

int McpStdioTransport::pid() const { return state_->pid; }

std::size_t McpStdioTransport::pending() const { return state_->link->size(); }

}  // namespace qavo::mcp

#include "vtq/stdio_transport.hpp"

#include <optional>

#include "platform/process/child.hpp"
#include "platform/process/command.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/text/utf8.hpp"
#include "vtq/pending_replies.hpp"

namespace qavo::vtq {

struct StdioTransport::State {
  std::optional<proc::Child> child;  // reaped in the background when dropped
  std::shared_ptr<PendingReplies> pending = std::make_shared<PendingReplies>();
  rt::JoinHandle<void> reader;
  LinkLimits limits;
  int pid = 0;
};

namespace {

// Reads lines (LF-terminated, at most the message bound) and hands each to
// the table; a longer one fails the request it answers. The supervisor's own
// requests are answered through the outbox. Ends at end of file, on a read
// error and on a line that is not UTF-8; then no response can come, and the
// table says so to every waiting and later request.
rt::Task<void> read_lines(proc::PipeReader out, std::shared_ptr<PendingReplies> pending, Outbox outbox,
                          LinkLimits limits) {
  for (;;) {
    auto line = co_await out.read_line(limits.message);
    if (!line || !*line) break;
    if ((*line)->overlong) {
      (void)pending->refuse_overlong((*line)->text, limits.message);
      continue;
    }
    if (!text::is_valid_utf8((*line)->text)) break;
    if (auto answer = pending->deliver((*line)->text)) {
      answer->push_back('\n');
      jsonrpc::Frame frame{std::move(*answer)};
      (void)co_await outbox.send(std::move(frame), rt::Clock::now() + limits.send);
    }
  }
  pending->close();
}

}  // namespace

rt::Task<VtqResult<std::shared_ptr<StdioTransport>>> StdioTransport::spawn(std::string program,
                                                                           std::vector<std::string> args,
                                                                           LinkLimits limits) {
  proc::Command command(std::move(program));
  command.args(std::move(args))
      .stdin_mode(proc::Stdio::piped)
      .stdout_mode(proc::Stdio::piped)
      .stderr_mode(proc::Stdio::inherit)
      .kill_on_drop(false);
  auto child = command.spawn();
  if (!child)
    co_return std::unexpected(VtqError::transport("Failed to spawn process: " + child.error().to_string()));
  if (!child->stdin_pipe().is_open())
    co_return std::unexpected(VtqError::transport("Failed to capture stdin"));
  if (!child->stdout_pipe().is_open())
    co_return std::unexpected(VtqError::transport("Failed to capture stdout"));

  auto state = std::make_shared<State>();
  state->pid = child->pid();
  state->limits = limits;
  proc::PipeReader out = std::move(child->stdout_pipe());
  auto in = std::make_shared<proc::PipeWriter>(std::move(child->stdin_pipe()));
  state->child.emplace(std::move(*child));
  Outbox::Sink sink;
  sink.write = [in](jsonrpc::Frame frame) -> rt::Task<VtqResult<void>> {
    auto written = co_await in->write_all(std::move(frame.bytes));
    if (!written) co_return std::unexpected(VtqError::io(written.error().to_string()));
    co_return VtqResult<void>{};
  };
  auto [outbox, writer] = make_outbox(std::move(sink), limits.send);
  rt::spawn(std::move(writer)).detach();  // ends when the link and its reader drop their outboxes
  state->reader = rt::spawn(read_lines(std::move(out), state->pending, outbox, limits));
  co_return std::shared_ptr<StdioTransport>(new StdioTransport(std::move(state), std::move(outbox)));
}

StdioTransport::~StdioTransport() { state_->reader.abort(); }

rt::Task<VtqResult<void>> StdioTransport::write_line(std::string text) const {
  text.push_back('\n');
  jsonrpc::Frame frame{std::move(text)};
  // A child that stops reading would hold this send, and every one queued
  // behind it, for good: past the send limit the send fails, its line left
  // to go out once the child reads again.
  co_return co_await outbox_.send(std::move(frame), rt::Clock::now() + state_->limits.send);
}

rt::Task<VtqResult<VtqResponse>> StdioTransport::send_request(VtqRequest request) const {
  co_return co_await state_->pending->exchange(request.id, write_line(to_text(request)),
                                               state_->limits.reply);
}

rt::Task<VtqResult<void>> StdioTransport::send_notification(VtqNotification notification) const {
  co_return co_await write_line(to_text(notification));
}

rt::Task<VtqResult<void>> StdioTransport::close() const { co_return VtqResult<void>{}; }

bool StdioTransport::lost() const { return state_->pending->closed(); }

std::size_t StdioTransport::pending() const { return state_->pending->size(); }

int StdioTransport::pid() const { return state_->pid; }

}  // namespace qavo::vtq

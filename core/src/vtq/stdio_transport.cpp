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

// Reads lines (LF-terminated, bounded) and hands each to the table. Ends at
// end of file, on a read error and on a line that is not UTF-8.
rt::Task<void> read_lines_into(proc::PipeReader out, PendingReplies& pending) {
  std::string buffer;
  bool skipping = false;  // inside a line longer than the bound
  for (;;) {
    const std::size_t scanned = buffer.size();
    auto got = co_await out.read_some(buffer);
    if (!got || *got == 0) co_return;
    std::size_t start = 0;
    for (std::size_t nl = buffer.find('\n', scanned); nl != std::string::npos;
         nl = buffer.find('\n', start)) {
      const std::string_view line(buffer.data() + start, nl + 1 - start);
      start = nl + 1;
      if (skipping) {
        skipping = false;
        continue;
      }
      if (!text::is_valid_utf8(line)) co_return;
      pending.deliver(line);
    }
    buffer.erase(0, start);
    if (buffer.size() > StdioTransport::kMaxLineBytes) {
      buffer.clear();
      skipping = true;
    }
  }
}

// No response can come once the reader has ended: the table says so to every
// waiting and later request.
rt::Task<void> read_lines(proc::PipeReader out, std::shared_ptr<PendingReplies> pending) {
  co_await read_lines_into(std::move(out), *pending);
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
  state->reader = rt::spawn(read_lines(std::move(out), state->pending));
  auto [outbox, writer] = Outbox::make([in](const Outgoing& message) -> rt::Task<VtqResult<void>> {
    auto written = co_await in->write_all(message.bytes);
    if (!written) co_return std::unexpected(VtqError::io(written.error().to_string()));
    co_return VtqResult<void>{};
  });
  rt::spawn(std::move(writer)).detach();  // ends when the link drops its outbox
  co_return std::shared_ptr<StdioTransport>(new StdioTransport(std::move(state), std::move(outbox)));
}

StdioTransport::~StdioTransport() { state_->reader.abort(); }

rt::Task<VtqResult<void>> StdioTransport::write_line(std::string text) const {
  text.push_back('\n');
  co_return co_await outbox_.send(Outgoing::Kind::message, std::move(text));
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

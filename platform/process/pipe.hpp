#pragma once
// The parent's ends of the pipes to and from a child, driven by the runtime.
// One operation at a time per pipe (a reader and a writer are separate pipes
// and may be used concurrently); a pipe must outlive its pending operation.
// Every wait honours the cancellation slot of the awaiting coroutine.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::proc {

class PipeReader {
 public:
  PipeReader();  // a closed reader: every read fails with EBADF
  // Takes ownership of a readable descriptor and binds it to the runtime.
  static Expected<PipeReader> adopt(int fd);
  PipeReader(PipeReader&&) noexcept;
  PipeReader& operator=(PipeReader&&) noexcept;
  ~PipeReader();

  bool is_open() const;

  // One line of a pipe. A line longer than the reader's bound keeps only its
  // first bytes (at most kOverlongHeadBytes), enough to tell what it was;
  // the rest is dropped up to its line feed, so a peer cannot make the buffer
  // grow without limit.
  struct Line {
    std::string text;       // without its line feed; a carriage return before it is kept
    bool overlong = false;  // the line passed the bound: `text` is its head only
    bool operator==(const Line&) const = default;
  };
  static constexpr std::size_t kOverlongHeadBytes = 4096;

  // The next line, at most `max` bytes; a last line without a line feed is
  // returned as it is; nullopt at the end of the stream. Bytes as read, not
  // necessarily UTF-8. A cancelled call loses nothing: bytes already read
  // stay for the next call.
  rt::Task<Expected<std::optional<Line>>> read_line(std::size_t max);
  // Appends the bytes at hand (at least one) to `out`, which the caller keeps
  // alive until the call completes; 0 at the end of the stream.
  rt::Task<Expected<std::size_t>> read_some(std::string& out);
  // Everything up to the end of the stream, buffered bytes first.
  rt::Task<Expected<std::string>> read_to_end();

  void close();

  struct Impl;  // internal

 private:
  explicit PipeReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class PipeWriter {
 public:
  PipeWriter();  // a closed writer: every write fails with EBADF
  // Takes ownership of a writable descriptor and binds it to the runtime.
  static Expected<PipeWriter> adopt(int fd);
  PipeWriter(PipeWriter&&) noexcept;
  PipeWriter& operator=(PipeWriter&&) noexcept;
  ~PipeWriter();

  bool is_open() const;

  // Writes every byte. A reader that has gone gives "Broken pipe (os error
  // 32)"; a cancelled write may have written a part. What the pipe has room
  // for is written before the first wait, so a write that fits completes
  // without a hand-off through the runtime.
  rt::Task<Expected<void>> write_all(std::string bytes);
  // Writes what the pipe has room for now, without waiting: the number of
  // bytes written, 0 when it is full.
  Expected<std::size_t> try_write(std::string_view bytes);

  // Closes the pipe: the reader on the other side sees the end of the stream.
  void close();

  struct Impl;  // internal

 private:
  explicit PipeWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qavo::proc

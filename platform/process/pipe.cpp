#include "platform/process/pipe.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

#include "platform/process/os_error.hpp"
#include "platform/runtime/runtime.hpp"

namespace qavo::proc {
namespace asio = boost::asio;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunk = 8192;

// Binds a descriptor to the runtime, closing it when that fails.
template <class Impl>
Expected<std::unique_ptr<Impl>> bind_descriptor(int fd) {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  impl->desc.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(detail::os_error(ec));
  }
  return impl;
}

template <class T>
rt::Task<Expected<T>> fail_not_open() {
  co_return std::unexpected(detail::os_error(EBADF));
}

}  // namespace

// Bytes read but not yet handed out live in buf[start, size); [start, scanned)
// is known to hold no line feed, so a long line is scanned only once.
struct PipeReader::Impl {
  asio::posix::stream_descriptor desc{rt::executor()};
  std::string buf;
  std::size_t start = 0;
  std::size_t scanned = 0;
  bool eof = false;
  // Inside a line longer than the bound: its head, kept while the rest is
  // read and dropped.
  std::optional<std::string> overlong;

  std::string take(std::size_t n) {
    std::string out = buf.substr(start, n);
    start += n;
    if (start == buf.size()) {
      buf.clear();
      start = 0;
    }
    scanned = start;
    return out;
  }

  // Skips n bytes without copying them.
  void drop(std::size_t n) {
    start += n;
    if (start == buf.size()) {
      buf.clear();
      start = 0;
    }
    scanned = start;
  }

  // Reads one chunk onto the end of buf. A cancelled read appends nothing.
  rt::Task<Expected<void>> fill() {
    if (start > 0) {
      buf.erase(0, start);
      scanned -= start;
      start = 0;
    }
    co_return co_await read_into(buf);
  }

  // Reads one chunk onto the end of `out`; a cancelled read appends nothing.
  // The room is taken without clearing it (the read writes what counts, the
  // rest is cut off again), so a small read does not pay for the chunk.
  rt::Task<Expected<void>> read_into(std::string& out) {
    struct Cut {
      std::string& s;
      std::size_t keep;
      ~Cut() { s.resize(keep); }
    } cut{out, out.size()};
    out.resize_and_overwrite(cut.keep + kChunk, [](char*, std::size_t size) { return size; });
    auto [ec, n] = co_await desc.async_read_some(asio::buffer(out.data() + cut.keep, kChunk), kAsTuple);
    cut.keep += n;
    if (ec == asio::error::eof) {
      eof = true;
    } else if (ec) {
      co_return std::unexpected(detail::os_error(ec));
    }
    co_return Expected<void>{};
  }
};

struct PipeWriter::Impl {
  asio::posix::stream_descriptor desc{rt::executor()};

  // A write that never waits: the descriptor is non-blocking for the
  // synchronous call as it is for the asynchronous ones.
  Expected<std::size_t> try_write(std::string_view bytes) {
    if (bytes.empty()) return 0;
    boost::system::error_code ec;
    if (!desc.non_blocking()) desc.non_blocking(true, ec);
    if (ec) return std::unexpected(detail::os_error(ec));
    std::size_t n = desc.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return 0;
    if (ec) return std::unexpected(detail::os_error(ec));
    return n;
  }
};

PipeReader::PipeReader() = default;
PipeReader::PipeReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeReader::PipeReader(PipeReader&&) noexcept = default;
PipeReader& PipeReader::operator=(PipeReader&&) noexcept = default;
PipeReader::~PipeReader() = default;

Expected<PipeReader> PipeReader::adopt(int fd) {
  auto impl = bind_descriptor<Impl>(fd);
  if (!impl) return std::unexpected(std::move(impl).error());
  return PipeReader(std::move(*impl));
}
bool PipeReader::is_open() const { return impl_ && impl_->desc.is_open(); }
void PipeReader::close() { impl_.reset(); }

// The coroutines take the Impl by pointer, so moving the PipeReader during a
// read is harmless; the Impl itself must outlive the read.
static rt::Task<Expected<std::optional<PipeReader::Line>>> read_line_from(PipeReader::Impl* p,
                                                                          std::size_t max) {
  using Line = PipeReader::Line;
  for (;;) {
    auto lf = p->buf.find('\n', p->scanned);
    if (lf != std::string::npos) {
      if (p->overlong) {
        p->drop(lf - p->start + 1);
        Line line{std::move(*p->overlong), true};
        p->overlong.reset();
        co_return line;
      }
      if (lf - p->start > max) {
        Line line{p->buf.substr(p->start, std::min(max, PipeReader::kOverlongHeadBytes)), true};
        p->drop(lf - p->start + 1);
        co_return line;
      }
      Line line{p->take(lf - p->start + 1), false};
      line.text.pop_back();
      co_return line;
    }
    p->scanned = p->buf.size();
    if (p->overlong) {
      p->drop(p->buf.size() - p->start);  // dropped: only the head is kept
    } else if (p->buf.size() - p->start > max) {
      p->overlong = p->buf.substr(p->start, std::min(max, PipeReader::kOverlongHeadBytes));
      p->drop(p->buf.size() - p->start);
    }
    if (p->eof) {
      if (p->overlong) {
        Line line{std::move(*p->overlong), true};
        p->overlong.reset();
        co_return line;
      }
      if (p->start == p->buf.size()) co_return std::nullopt;
      co_return Line{p->take(p->buf.size() - p->start), false};
    }
    auto filled = co_await p->fill();
    if (!filled) co_return std::unexpected(std::move(filled).error());
  }
}

static rt::Task<Expected<std::size_t>> read_some_from(PipeReader::Impl* p, std::string& out) {
  if (p->start == p->buf.size() && !p->eof) {
    // Nothing buffered: straight into the caller's buffer, with no copy.
    p->buf.clear();
    p->start = 0;
    p->scanned = 0;
    const std::size_t before = out.size();
    auto filled = co_await p->read_into(out);
    if (!filled) co_return std::unexpected(std::move(filled).error());
    co_return out.size() - before;
  }
  std::size_t n = p->buf.size() - p->start;
  out.append(p->buf, p->start, n);  // straight into the caller's buffer: no copy of its own
  p->buf.clear();
  p->start = 0;
  p->scanned = 0;
  co_return n;
}

static rt::Task<Expected<std::string>> read_to_end_from(PipeReader::Impl* p) {
  std::string out;
  for (;;) {
    auto n = co_await read_some_from(p, out);
    if (!n) co_return std::unexpected(std::move(n).error());
    if (*n == 0) co_return out;
  }
}

rt::Task<Expected<std::optional<PipeReader::Line>>> PipeReader::read_line(std::size_t max) {
  if (!is_open()) return fail_not_open<std::optional<Line>>();
  return read_line_from(impl_.get(), max);
}

rt::Task<Expected<std::size_t>> PipeReader::read_some(std::string& out) {
  if (!is_open()) return fail_not_open<std::size_t>();
  return read_some_from(impl_.get(), out);
}

rt::Task<Expected<std::string>> PipeReader::read_to_end() {
  if (!is_open()) return fail_not_open<std::string>();
  return read_to_end_from(impl_.get());
}

PipeWriter::PipeWriter() = default;
PipeWriter::PipeWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;
PipeWriter& PipeWriter::operator=(PipeWriter&&) noexcept = default;
PipeWriter::~PipeWriter() = default;

Expected<PipeWriter> PipeWriter::adopt(int fd) {
  auto impl = bind_descriptor<Impl>(fd);
  if (!impl) return std::unexpected(std::move(impl).error());
  return PipeWriter(std::move(*impl));
}
bool PipeWriter::is_open() const { return impl_ && impl_->desc.is_open(); }
void PipeWriter::close() { impl_.reset(); }

static rt::Task<Expected<void>> write_all_to(PipeWriter::Impl* p, std::string bytes) {
  // An asynchronous write completes through the runtime's queue even when
  // the bytes went at once, which wakes another worker: try directly first.
  auto now = p->try_write(bytes);
  if (!now) co_return std::unexpected(std::move(now).error());
  if (*now == bytes.size()) co_return Expected<void>{};
  auto [ec, n] =
      co_await asio::async_write(p->desc, asio::buffer(bytes.data() + *now, bytes.size() - *now), kAsTuple);
  if (ec) co_return std::unexpected(detail::os_error(ec));
  co_return Expected<void>{};
}

rt::Task<Expected<void>> PipeWriter::write_all(std::string bytes) {
  if (!is_open()) return fail_not_open<void>();
  return write_all_to(impl_.get(), std::move(bytes));
}

Expected<std::size_t> PipeWriter::try_write(std::string_view bytes) {
  if (!is_open()) return std::unexpected(detail::os_error(EBADF));
  return impl_->try_write(bytes);
}

}  // namespace qavo::proc

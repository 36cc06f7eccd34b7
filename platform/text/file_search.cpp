#include "platform/text/file_search.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/text/utf8.hpp"

namespace qavo::text {

// The calling thread walks and queues the files; helpers (and the caller,
// whenever the queue runs long or the walk is over) take the lowest queued
// file, search it and file the outcome under its walk index. Whoever files
// an outcome then hands on every outcome that is next in walk order, one
// thread at a time. The texts of files searched ahead of that order are
// held until their turn, so a file is taken ahead only within a window of
// files and while those texts stay below a bound; the next file in order may
// always be taken. The window is wide because a thread that the system
// pauses on one file must not stop the others.

namespace {

constexpr std::size_t kQueueLimit = 4096;     // paths queued ahead before the walking thread searches too
constexpr std::size_t kKeptBuffer = 8 << 20;  // a thread's read buffer beyond this is given back
constexpr std::size_t kWindow = 4096;         // files taken ahead of the next to hand on
constexpr std::size_t kHeldBytes = 64 << 20;  // texts held for their turn before nothing more is taken ahead

struct Job {
  std::size_t index;
  WalkEntry entry;
};

struct Outcome {
  std::optional<FileHits> hits;
  std::optional<Error> error;
};

struct Shared {
  explicit Shared(LineSearcher s) : searcher(std::move(s)) {}

  LineSearcher searcher;
  const std::function<bool(FileHits&)>* on_file;  // the caller's; it waits for every helper to leave

  std::mutex m;
  std::condition_variable cv;
  std::deque<Job> queue;
  std::map<std::size_t, Outcome> finished;
  std::size_t delivered = 0;  // outcomes handed on, in walk order
  std::size_t held = 0;       // bytes of the texts in `finished`
  bool walk_done = false;
  bool stop = false;
  bool delivering = false;
  bool closed = false;  // no helper may join any more
  unsigned active = 0;
  unsigned waiting = 0;  // threads blocked on `cv`
  std::optional<Error> error;
};

// The whole file, read with positional reads (a file root shares its
// offset), into `out` without zero-filling it first.
bool read_all(int fd, std::string& out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  std::size_t want = static_cast<std::size_t>(st.st_size) + 1;  // one more byte sees the end
  bool ok = true;
  std::size_t have = 0;
  for (bool more = true; more && ok;) {
    out.resize_and_overwrite(want, [&](char* data, std::size_t size) {
      while (have < size) {
        const ssize_t n = ::pread(fd, data + have, size - have, static_cast<off_t>(have));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) {
          more = false;
          break;
        }
        have += static_cast<std::size_t>(n);
      }
      return have;
    });
    want *= 2;  // the file grew meanwhile
  }
  return ok;
}

Outcome search_one(const LineSearcher& searcher, const WalkEntry& entry) {
  auto fd = open_file(entry);
  if (!fd) return {};
  // Reused across the files of a thread: most files have no match.
  thread_local std::string buffer;
  if (!read_all(fd->get(), buffer)) return {};
  auto lines = searcher.search(buffer);
  if (!lines) return Outcome{std::nullopt, std::move(lines.error()).context(entry.path)};
  if (lines->empty() || !is_valid_utf8(buffer)) {
    // Pool threads live on: one big file must not pin its size for good.
    if (buffer.capacity() > kKeptBuffer) buffer = std::string();
    return {};
  }
  Outcome out{FileHits{entry.path, std::move(buffer), std::move(*lines)}, std::nullopt};
  buffer = std::string();
  return out;
}

std::optional<Job> take(Shared& s) {
  if (s.stop || s.queue.empty()) return std::nullopt;
  const std::size_t index = s.queue.front().index;
  if (index != s.delivered && (index >= s.delivered + kWindow || s.held >= kHeldBytes)) return std::nullopt;
  Job job = std::move(s.queue.front());
  s.queue.pop_front();
  return job;
}

void deliver(Shared& s, std::unique_lock<std::mutex>& lock) {
  if (s.delivering) return;  // that thread hands this outcome on too
  s.delivering = true;
  while (!s.stop) {
    auto it = s.finished.find(s.delivered);
    if (it == s.finished.end()) break;
    Outcome o = std::move(it->second);
    s.finished.erase(it);
    if (o.hits) s.held -= o.hits->text.size();
    lock.unlock();
    bool go_on = true;
    if (!o.error && o.hits) {
      try {
        go_on = (*s.on_file)(*o.hits);
      } catch (const std::exception& e) {
        o.error = Error(e.what());
      }
    }
    lock.lock();
    ++s.delivered;
    if (o.error) s.error = std::move(o.error);
    if (o.error || s.error || !go_on) s.stop = true;
  }
  s.delivering = false;
  if (s.waiting > 0) s.cv.notify_all();
}

// Searches one taken job with the lock released, then files its outcome.
void run(Shared& s, std::unique_lock<std::mutex>& lock, Job job) {
  lock.unlock();
  Outcome o;
  try {
    o = search_one(s.searcher, job.entry);
  } catch (const std::exception& e) {
    o.error = Error(e.what());
  }
  job.entry.holder.reset();
  lock.lock();
  if (o.hits) s.held += o.hits->text.size();
  s.finished.emplace(job.index, std::move(o));
  deliver(s, lock);
}

void wait(Shared& s, std::unique_lock<std::mutex>& lock) {
  ++s.waiting;
  s.cv.wait(lock);
  --s.waiting;
}

void help(const std::shared_ptr<Shared>& s) {
  std::unique_lock lock(s->m);
  if (s->closed) return;
  ++s->active;
  while (!s->stop && !(s->walk_done && s->queue.empty())) {
    if (auto job = take(*s)) {
      run(*s, lock, std::move(*job));
    } else {
      wait(*s, lock);
    }
  }
  --s->active;
  s->cv.notify_all();  // the caller waits for the last helper to leave
}

}  // namespace

Expected<void> search_files(Walker& walker, const LineSearcher& searcher,
                            const std::function<bool(FileHits&)>& on_file, const FileSearchOptions& options) {
  const unsigned threads = options.spawn ? std::max(options.threads, 1u) : 1u;
  auto s = std::make_shared<Shared>(searcher);
  s->on_file = &on_file;
  const std::size_t queue_limit = threads == 1 ? 0 : kQueueLimit;

  unsigned helpers = 0;
  std::size_t index = 0;
  for (;;) {
    auto entry = walker.next();
    if (!entry) break;
    if (entry->kind != EntryKind::File) continue;
    if (options.name_filter && !options.name_filter->matches(entry->name())) continue;
    std::unique_lock lock(s->m);
    if (s->stop) break;
    s->queue.push_back(Job{index++, std::move(*entry)});
    if (s->waiting > 0) s->cv.notify_one();
    while (!s->stop && s->queue.size() > queue_limit) {
      if (auto job = take(*s)) {
        run(*s, lock, std::move(*job));
      } else {
        wait(*s, lock);
      }
    }
    // A second file is worth a helper; more follow with more files.
    const bool spawn = helpers + 1 < threads && index > 1;
    lock.unlock();
    if (spawn) {
      ++helpers;
      options.spawn([s] { help(s); });
    }
  }

  std::unique_lock lock(s->m);
  s->walk_done = true;
  s->cv.notify_all();
  while (!s->stop && !(s->queue.empty() && s->delivered == index)) {
    if (auto job = take(*s)) {
      run(*s, lock, std::move(*job));
    } else {
      wait(*s, lock);
    }
  }
  s->closed = true;
  s->cv.wait(lock, [&] { return s->active == 0; });
  if (s->error) return std::unexpected(std::move(*s->error));
  return {};
}

}  // namespace qavo::text

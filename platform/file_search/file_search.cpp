#include "platform/file_search/file_search.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/file_search/byte_scan.hpp"
#include "platform/text/utf8.hpp"

namespace qavo::file_search {

// The calling thread walks and queues the files in batches; helpers (and
// the caller, whenever the queue runs long or the walk is over) take the
// lowest queued batch, search its files and file the outcome under the
// batch's walk index. Whoever files an outcome then hands on every outcome
// that is next in walk order, one thread at a time. A batch costs one lock
// to queue, one to take and one to file, however many files it holds; the
// first batches are small, so that a walk of a few files still spreads
// over the threads. The texts of files searched ahead of that order are
// held until their turn, so a batch is taken ahead only within a window of
// files and while those texts stay below a bound; the next batch in order
// may always be taken. The window is wide because a thread that the system
// pauses on one file must not stop the others.

namespace {

// Files handed over at once, at most.
constexpr std::size_t kBatchFiles = 32;
// Batches queued before the walking thread searches too.
constexpr std::size_t kQueueLimit = 4096 / kBatchFiles;
// A thread's read buffer beyond this is given back.
constexpr std::size_t kKeptBuffer = 8 << 20;
// Batches taken ahead of the next to hand on.
constexpr std::size_t kWindow = 4096 / kBatchFiles;
// Texts held for their turn before nothing more is taken ahead.
constexpr std::size_t kHeldBytes = 64 << 20;

struct Batch {
  std::size_t index = 0;  // in walk order
  std::vector<WalkEntry> entries;
};

// What the files of a batch gave: the files with matching lines in walk
// order, then the error that ended the batch, if any.
struct Outcome {
  std::vector<FileHits> hits;
  std::optional<Error> error;
  std::size_t bytes = 0;  // of the texts in `hits`
};

struct Shared {
  Shared(LineSearcher s, const FileSearchOptions& o) : searcher(std::move(s)), options(o) {}

  LineSearcher searcher;
  const FileSearchOptions& options;               // the caller's; it waits for every helper to leave
  const std::function<bool(FileHits&)>* on_file;  // the caller's; it waits for every helper to leave

  std::mutex m;
  std::condition_variable cv;
  std::deque<Batch> queue;
  std::map<std::size_t, Outcome> finished;
  std::size_t delivered = 0;  // batches handed on, in walk order
  std::size_t held = 0;       // bytes of the texts in `finished`
  bool walk_done = false;
  std::atomic<bool> stop = false;  // written under `m`; read without it between the files of a batch
  bool delivering = false;
  bool closed = false;  // no helper may join any more
  unsigned active = 0;
  unsigned waiting = 0;  // threads blocked on `cv`
  std::optional<Error> error;
};

// The whole file, read with positional reads (a file root shares its
// offset), into `out` without zero-filling it first. `size` is the size at
// opening: a read that comes back short exactly there is the end, which
// spares the read that would return nothing; a file of another size (one
// that changed, or whose size the system does not know) is read until a
// read returns nothing.
bool read_all(int fd, std::size_t size, std::string& out) {
  std::size_t want = size + 1;  // one more byte sees the end
  bool ok = true;
  std::size_t have = 0;
  for (bool more = true; more && ok;) {
    out.resize_and_overwrite(want, [&](char* data, std::size_t capacity) {
      while (have < capacity) {
        const ssize_t n = ::pread(fd, data + have, capacity - have, static_cast<off_t>(have));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) {
          more = false;
          break;
        }
        have += static_cast<std::size_t>(n);
        if (have == size && have < capacity) {
          more = false;
          break;
        }
      }
      return have;
    });
    want *= 2;  // the file grew meanwhile
  }
  return ok;
}

// The hits of one file, nothing when it has none or cannot be searched,
// or the error of a match over the engine's limits.
// The whole text of one file into `buffer`: what `text_of` gives for it,
// else its bytes when it is within the size limit; false when it is skipped.
bool load(const FileSearchOptions& options, const WalkEntry& entry, std::string& buffer) {
  if (options.text_of && entry.kind == EntryKind::File) {
    if (auto text = options.text_of(entry)) {
      buffer = std::move(*text);
      return true;
    }
  }
  std::size_t size = 0;
  auto fd = entry.kind == EntryKind::Symlink ? open_linked_file(entry, *options.links_within, &size)
                                             : open_file(entry, &size);
  if (!fd) return false;
  if (size > options.max_file_size) {
    if (options.on_too_large) options.on_too_large(entry, size);
    return false;
  }
  return read_all(fd->get(), size, buffer);
}

Expected<std::optional<FileHits>> search_one(const LineSearcher& searcher, const FileSearchOptions& options,
                                             const WalkEntry& entry) {
  // Reused across the files of a thread: most files have no match.
  thread_local std::string buffer;
  if (!load(options, entry, buffer)) return std::nullopt;
  auto lines = searcher.search(buffer);
  if (!lines) return std::unexpected(std::move(lines.error()).context(entry.path));
  // Source text is nearly all ASCII, which needs no decoding to check.
  if (lines->empty() || !text::is_valid_utf8(std::string_view(buffer).substr(ascii_prefix(buffer)))) {
    // Pool threads live on: one big file must not pin its size for good.
    if (buffer.capacity() > kKeptBuffer) buffer = std::string();
    return std::nullopt;
  }
  FileHits hits{entry.path, std::move(buffer), std::move(*lines), {}};
  buffer = std::string();
  if (options.prepare) {
    options.prepare(hits);
    // A text that prepare emptied is read into again, without new pages.
    if (hits.text.empty() && hits.text.capacity() <= kKeptBuffer) buffer = std::move(hits.text);
  }
  return hits;
}

Outcome search_batch(const Shared& s, Batch& batch) {
  Outcome out;
  for (WalkEntry& entry : batch.entries) {
    // Once the search stops nothing of this batch is handed on.
    if (s.stop.load(std::memory_order_relaxed)) break;
    auto found = search_one(s.searcher, s.options, entry);
    entry.holder.reset();  // the directory's descriptor closes as soon as its last file is done
    if (!found) {
      out.error = std::move(found.error());
      break;
    }
    if (*found) {
      out.bytes += (*found)->text.size();
      out.hits.push_back(std::move(**found));
    }
  }
  return out;
}

std::optional<Batch> take(Shared& s) {
  if (s.stop || s.queue.empty()) return std::nullopt;
  const std::size_t index = s.queue.front().index;
  if (index != s.delivered && (index >= s.delivered + kWindow || s.held >= kHeldBytes)) return std::nullopt;
  Batch batch = std::move(s.queue.front());
  s.queue.pop_front();
  return batch;
}

void deliver(Shared& s, std::unique_lock<std::mutex>& lock) {
  if (s.delivering) return;  // that thread hands this outcome on too
  s.delivering = true;
  while (!s.stop) {
    auto it = s.finished.find(s.delivered);
    if (it == s.finished.end()) break;
    Outcome o = std::move(it->second);
    s.finished.erase(it);
    s.held -= o.bytes;
    lock.unlock();
    bool go_on = true;
    for (FileHits& hits : o.hits) {
      try {
        go_on = (*s.on_file)(hits);
      } catch (const std::exception& e) {
        o.error = Error(e.what());
        break;
      }
      if (!go_on) break;
    }
    lock.lock();
    ++s.delivered;
    if (o.error) s.error = std::move(o.error);
    if (s.error || !go_on) s.stop = true;
  }
  s.delivering = false;
  if (s.waiting > 0) s.cv.notify_all();
}

// Searches one taken batch with the lock released, then files its outcome.
void run(Shared& s, std::unique_lock<std::mutex>& lock, Batch batch) {
  lock.unlock();
  Outcome o;
  try {
    o = search_batch(s, batch);
  } catch (const std::exception& e) {
    o.error = Error(e.what());
  }
  batch.entries.clear();
  lock.lock();
  s.held += o.bytes;
  s.finished.emplace(batch.index, std::move(o));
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
    if (auto taken = take(*s)) {
      run(*s, lock, std::move(*taken));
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
  auto s = std::make_shared<Shared>(searcher, options);
  s->on_file = &on_file;
  const std::size_t queue_limit = threads == 1 ? 0 : kQueueLimit;

  unsigned helpers = 0;
  std::size_t batches = 0;
  Batch batch;
  // Queues the batch being filled; false once the search has stopped.
  auto queue_batch = [&] {
    std::unique_lock lock(s->m);
    if (s->stop) return false;
    batch.index = batches++;
    s->queue.push_back(std::move(batch));
    batch = Batch{};
    if (s->waiting > 0) s->cv.notify_one();
    while (!s->stop && s->queue.size() > queue_limit) {
      if (auto taken = take(*s)) {
        run(*s, lock, std::move(*taken));
      } else {
        wait(*s, lock);
      }
    }
    // A second batch is worth a helper; more follow with more batches.
    const bool spawn = helpers + 1 < threads && batches > 1;
    lock.unlock();
    if (spawn) {
      ++helpers;
      options.spawn([s] { help(s); });
    }
    return true;
  };
  for (;;) {
    auto entry = walker.next();
    if (!entry) break;
    const bool linked = entry->kind == EntryKind::Symlink && options.links_within;
    if (entry->kind != EntryKind::File && !linked) continue;
    if (options.name_filter && !options.name_filter->matches(entry->name())) continue;
    batch.entries.push_back(std::move(*entry));
    // Batches of 1, 2, 4, ... files up to kBatchFiles.
    if (batch.entries.size() >= std::min(kBatchFiles, std::size_t{1} << std::min<std::size_t>(batches, 16)) &&
        !queue_batch())
      break;
  }
  if (!batch.entries.empty()) queue_batch();

  std::unique_lock lock(s->m);
  s->walk_done = true;
  s->cv.notify_all();
  while (!s->stop && !(s->queue.empty() && s->delivered == batches)) {
    if (auto taken = take(*s)) {
      run(*s, lock, std::move(*taken));
    } else {
      wait(*s, lock);
    }
  }
  s->closed = true;
  s->cv.wait(lock, [&] { return s->active == 0; });
  if (s->error) return std::unexpected(std::move(*s->error));
  return {};
}

}  // namespace qavo::file_search

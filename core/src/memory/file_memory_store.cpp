/*
 * Keeps every memory item as a JSON file of its own under "items", and beside them one index that
 * is held in memory and mirrored to "index.json". Queries filter and rank the in-memory index
 * under its read lock, release it, and then load just the chosen files on the blocking pool. A
 * change touches the item files first, then the index in memory together with its version number,
 * and last writes a snapshot of the index. Two locks divide the work: index_ guards the entries,
 * while write_mu_ puts the file writes of items and index in sequence. Within a process, openings
 * of the same directory share one live store, found through a registry.
 */
#include "memory/file_memory_store.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "platform/fs/atomic_write.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/save_temp.hpp"
#include "platform/json/record.hpp"
#include "platform/runtime/fork.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/case.hpp"
#include "platform/trace/log.hpp"

namespace qavo::memory {
namespace {

namespace stdfs = std::filesystem;

Error io_context(const IoError& io, std::string outer) { return Error::from(io).context(std::move(outer)); }

// One item file read back, with its derived lower-cased content.
Expected<std::optional<MemoryItem>> read_item(const stdfs::path& path) {
  // Three outcomes are kept apart: a missing file gives an empty optional, while a file that
  // cannot be read or parsed gives an error. Callers rely on this to skip the first and report the
  // second.
  auto text = fs::read_file_if_exists(path);
  if (!text) return std::unexpected(Error::from(text.error()));
  if (!*text) return std::nullopt;
  auto item = json::from_text<MemoryItem>(**text);
  if (!item) return std::unexpected(Error(item.error().to_string()));
  item->content_lower = text::to_lower(item->content);
  return std::move(*item);
}

// The index again from the item files, oldest first (ties by id), each entry
// under the file's own id so that retrieve finds it.
std::vector<IndexEntry> rebuild_index(const stdfs::path& items_dir) {
  std::vector<IndexEntry> entries;
  std::error_code ec;
  // Every step reports through `ec`, so a directory that cannot be listed ends the loop with the
  // entries found so far instead of throwing.
  for (stdfs::directory_iterator it(items_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const stdfs::path& path = it->path();
    if (path.extension() != ".json") continue;
    auto item = read_item(path);
    if (!item || !*item) {
      // A file that vanished between the listing and the read is passed over silently; only a real
      // read or parse error is logged. One bad file does not stop the rebuild.
      if (!item)
        trace::warn("Skipping unreadable memory item {}: {}", path.string(), item.error().to_string());
      continue;
    }
    IndexEntry entry = IndexEntry::from(**item);
    entry.id = path.stem().string();
    entries.push_back(std::move(entry));
  }
  // Directory listings come in no fixed order. Sorting makes the rebuilt index the same each time,
  // which matters because ranking breaks ties by index position.
  std::sort(entries.begin(), entries.end(), [](const IndexEntry& a, const IndexEntry& b) {
    return a.timestamp != b.timestamp ? a.timestamp < b.timestamp : a.id < b.id;
  });
  return entries;
}

// One live store per canonical directory; entries of dropped stores expire.
// Per process: a child made by fork opens stores of its own (the parent's
// are not usable there), under a lock of its own.
struct Registry {
  // Guards `stores`, and is held for the whole of an opening, file reads included.
  std::mutex mu;
  // Weak references, so the registry does not keep a store alive once its last user lets go.
  std::map<stdfs::path, std::weak_ptr<FileMemoryStore>> stores;
};
Registry& registry() {
  static rt::PerProcess<Registry> r;
  return r.get();
}

// Positions of the picked entries, ranked by key, highest first, ties in
// index order; the first `limit` of them.
template <class Key>
std::vector<std::size_t> rank(const std::vector<IndexEntry>& entries,
                              const std::function<bool(const IndexEntry&)>& pick, Key key,
                              std::size_t limit) {
  using K = decltype(key(entries.front()));
  // Each key is computed once and kept beside its position. With keys 5, 9, 5 and a limit of 2 the
  // pairs are (5,0), (9,1), (5,2), and the result is positions 1 and 0.
  std::vector<std::pair<K, std::size_t>> picked;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (pick(entries[i])) picked.emplace_back(key(entries[i]), i);
  const auto first = [](const auto& a, const auto& b) {
    return a.first > b.first || (a.first == b.first && a.second < b.second);
  };
  // A limit above the number of matches is cut down here, which also keeps the middle iterator of
  // the partial sort inside the range.
  const std::size_t n = std::min(limit, picked.size());
  std::partial_sort(picked.begin(), picked.begin() + static_cast<std::ptrdiff_t>(n), picked.end(), first);
  std::vector<std::size_t> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(picked[i].second);
  return out;
}

template <class Key>
std::vector<std::string> ranked_ids(const std::vector<IndexEntry>& entries,
                                    const std::function<bool(const IndexEntry&)>& pick, Key key,
                                    std::size_t limit) {
  std::vector<std::string> ids;
  for (std::size_t i : rank(entries, pick, key, limit)) ids.push_back(entries[i].id);
  return ids;
}

// The loaded items in the query's order once more (stable).
template <class Key>
void resort(std::vector<MemoryItem>& items, Key key) {
  // Stability keeps items with equal keys in the order in which the index ranking delivered them.
  std::stable_sort(items.begin(), items.end(),
                   [&key](const MemoryItem& a, const MemoryItem& b) { return key(a) > key(b); });
}

// The moment is fixed in the key, so all entries of one ranking are scored against the same time
// and the order stays consistent during the sort.
auto by_score(ids::SysTime now) {
  return [now](const auto& e) { return e.relevance_score(now); };
}
constexpr auto by_time = [](const auto& e) { return e.timestamp.time_since_epoch().count(); };
constexpr auto by_importance = [](const auto& e) { return e.importance; };
// The score key at the time of each call: a query ranks on the index and
// again on the loaded items, each at its own moment.
auto scores_now(const ids::Clock& clock) {
  return [&clock] { return by_score(clock.now()); };
}

// A process killed while it wrote an item or the index leaves the
// temporary file behind. Such files of writes that no process can still
// finish go at each opening, as the session store's do; so do the fixed
// "<name>.json.tmp" names that earlier versions of this store wrote.
void clear_killed_writes(const stdfs::path& dir, const stdfs::path& items_dir) {
  for (const stdfs::path& d : {dir, items_dir}) {
    fs::remove_stale_temps(d);
    std::error_code ec;
    stdfs::directory_iterator it(d, ec);
    for (const stdfs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      // Separate from `ec`, so that a file that cannot be examined or removed does not end the
      // walk.
      std::error_code type_ec;
      // symlink_status looks at the entry itself, so a link with such a name is left alone,
      // whatever it points to.
      if (it->path().filename().native().ends_with(".json.tmp") &&
          it->symlink_status(type_ec).type() == stdfs::file_type::regular)
        stdfs::remove(it->path(), type_ec);
    }
  }
}

}  // namespace

FileMemoryStore::FileMemoryStore(Token, stdfs::path dir, Index index, std::shared_ptr<const ids::Clock> clock)
    : guarded_(dir, "memory store"),
      items_dir_(dir / "items"),
      index_path_(dir / "index.json"),
      clock_(std::move(clock)),
      index_(std::move(index)) {}

rt::Task<Expected<std::shared_ptr<FileMemoryStore>>> FileMemoryStore::open(
    stdfs::path dir, std::shared_ptr<const ids::Clock> clock) {
  // Each blocking job is a named local: GCC 12 mishandles lambdas with
  // captures written inside a co_await expression.
  auto work = [dir = std::move(dir), clock = std::move(clock)]() mutable {
    return open_blocking(dir, std::move(clock));
  };
  co_return co_await rt::spawn_blocking(std::move(work));
}

Expected<std::shared_ptr<FileMemoryStore>> FileMemoryStore::open_blocking(
    const stdfs::path& dir, std::shared_ptr<const ids::Clock> clock) {
  const stdfs::path items_dir = dir / "items";
  // Must come before the canonical path is taken below, which needs the directory to exist.
  if (auto made = fs::create_private_directories(items_dir); !made)
    return std::unexpected(
        io_context(made.error(), fmt::format("Failed to create memory directory: {}", items_dir.string())));
  std::error_code ec;
  // The canonical path makes different spellings of one directory, symbolic links included, share
  // one key. Two stores on the same files would each write an index without the other's changes.
  stdfs::path key = stdfs::canonical(dir, ec);
  if (ec) key = stdfs::absolute(dir).lexically_normal();

  // Held through the load, so that two first openings of one directory
  // cannot both read the index.
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  std::erase_if(reg.stores, [](const auto& kv) { return kv.second.expired(); });
  // A store that is already open is returned as it is, with the clock of its first opening; the
  // `clock` passed now is not used. For a new key, operator[] leaves an empty weak reference,
  // which counts as expired and is swept by the next opening if this one fails.
  if (auto live = reg.stores[key].lock()) return live;
  clear_killed_writes(dir, items_dir);

  const stdfs::path index_path = dir / "index.json";
  auto text = fs::read_file_if_exists(index_path);
  if (!text)
    return std::unexpected(
        io_context(text.error(), fmt::format("Failed to read memory index: {}", index_path.string())));
  Index index;
  // Without an index file the store starts with no entries; the rebuild below is for a file that
  // exists but does not parse.
  if (*text) {
    auto entries = json::from_text<std::vector<IndexEntry>>(**text);
    if (entries) {
      index.entries = std::move(*entries);
    } else {
      // Starting empty would make the next write drop every entry for good.
      stdfs::path aside = index_path;
      aside += fmt::format(".corrupt-{}", ids::unix_millis(clock->now()));
      // If the damaged file cannot be moved away the opening fails, because going on would
      // overwrite the only copy of it.
      if (::rename(index_path.c_str(), aside.c_str()) != 0)
        return std::unexpected(
            io_context(IoError::last_os_error(),
                       fmt::format("Failed to set aside memory index: {}", index_path.string())));
      trace::warn("Memory index {} could not be read ({}); moved to {} and rebuilt from the item files",
                  index_path.string(), entries.error().to_string(), aside.string());
      index.entries = rebuild_index(items_dir);
      // The next change would write it anyway; until then the directory
      // should not be left without an index.
      const fs::SaveTemp temp(index_path);
      auto written = fs::write_file_atomic(index_path, temp.path(), json::dump(index.entries));
      // Not a reason to fail the opening: the rebuilt entries are already in memory and go out
      // with the next index save.
      if (!written)
        trace::warn("Failed to write rebuilt memory index: {}", written.error().error.to_string());
    }
  }
  auto store = std::make_shared<FileMemoryStore>(Token{}, dir, std::move(index), std::move(clock));
  // Registered only after the load has succeeded, so a failed opening leaves no store behind for
  // others to pick up.
  reg.stores[key] = store;
  return store;
}

std::string FileMemoryStore::safe_id(std::string_view id) { return fs::sanitize_file_id(id); }

// Cleans the id again even when the caller has done so. Lookups therefore depend on a cleaned id
// coming through unchanged, and ids that clean to the same name share one file.
stdfs::path FileMemoryStore::item_path(std::string_view id) const {
  return items_dir_ / (safe_id(id) + ".json");
}

rt::Task<Expected<void>> FileMemoryStore::save_item(const MemoryItem& item) {
  stdfs::path path = item_path(item.id);
  std::string text = json::pretty(item);
  // The job owns copies of the id, path and text, so the blocking thread does not read the
  // caller's item.
  auto work = [this, id = item.id, path = std::move(path), text = std::move(text)]() -> Expected<void> {
    std::lock_guard lock(write_mu_);
    const fs::SaveTemp temp(path);
    auto written = fs::write_file_atomic(path, temp.path(), text);
    if (written) return {};
    const bool renaming = written.error().step == fs::AtomicWriteError::Step::rename;
    return std::unexpected(io_context(written.error().error, fmt::format("Failed to {} memory item: {}",
                                                                         renaming ? "rename" : "write", id)));
  };
  co_return co_await rt::spawn_blocking(std::move(work));
}

rt::Task<Expected<void>> FileMemoryStore::save_index() {
  std::string text;
  std::uint64_t version = 0;
  {
    // Text and version are taken under the same guard. Read apart, an older text could carry a
    // newer number and block the right snapshot from being written.
    auto index = co_await index_.read();
    text = json::dump(index->entries);
    version = index->version;
  }
  auto work = [this, version, text = std::move(text)]() -> Expected<void> {
    std::lock_guard lock(write_mu_);
    // A later change has already written its snapshot, which holds this one.
    if (version < written_version_) return {};
    const fs::SaveTemp temp(index_path_);
    auto written = fs::write_file_atomic(index_path_, temp.path(), text);
    if (!written) {
      const bool renaming = written.error().step == fs::AtomicWriteError::Step::rename;
      return std::unexpected(
          io_context(written.error().error,
                     renaming ? "Failed to rename memory index" : "Failed to write memory index temp file"));
    }
    // Set only after a successful write, so a failed save does not make other snapshots look
    // outdated.
    written_version_ = version;
    return {};
  };
  co_return co_await rt::spawn_blocking(std::move(work));
}

rt::Task<Expected<void>> FileMemoryStore::store(MemoryItem item) {
  item.id = safe_id(item.id);
  item.importance = clamp_importance(item.importance);
  // The file is written before the index learns of the item, so a failed write leaves the index as
  // it was.
  if (auto saved = co_await save_item(item); !saved) co_return saved;
  IndexEntry entry = IndexEntry::from(item);
  {
    auto index = co_await index_.write();
    auto it = std::find_if(index->entries.begin(), index->entries.end(),
                           [&entry](const IndexEntry& e) { return e.id == entry.id; });
    // Storing an id again replaces its entry in place, so it keeps its position for tie-breaking
    // and the id stays single in the index.
    if (it != index->entries.end()) {
      *it = std::move(entry);
    } else {
      index->entries.push_back(std::move(entry));
    }
    ++index->version;
  }
  // A failure here is returned although the item file and the in-memory entry are already in
  // place; the next successful index save includes the entry.
  co_return co_await save_index();
}

rt::Task<Expected<std::optional<MemoryItem>>> FileMemoryStore::retrieve(std::string id) {
  // Goes to the file directly without asking the index; an id with no file gives an empty
  // optional, not an error.
  auto work = [path = item_path(id)] { return read_item(path); };
  co_return co_await rt::spawn_blocking(std::move(work));
}

rt::Task<Expected<std::vector<MemoryItem>>> FileMemoryStore::load(std::vector<std::string> ids) const {
  if (ids.empty()) co_return std::vector<MemoryItem>{};  // no trip to the blocking pool
  std::vector<stdfs::path> paths;
  for (const auto& id : ids) paths.push_back(item_path(id));
  auto work = [paths = std::move(paths)]() -> Expected<std::vector<MemoryItem>> {
    std::vector<MemoryItem> items;
    for (const auto& path : paths) {
      auto item = read_item(path);
      // One unreadable file fails the whole query, while a missing one, perhaps removed since the
      // ranking, is left out. A query can therefore return fewer items than its limit even when
      // more entries match.
      if (!item) return std::unexpected(std::move(item).error());
      if (*item) items.push_back(std::move(**item));
    }
    return items;
  };
  co_return co_await rt::spawn_blocking(std::move(work));
}

template <class Pick, class KeyAt>
rt::Task<Expected<std::vector<MemoryItem>>> FileMemoryStore::query(Pick pick, KeyAt key_at,
                                                                   std::size_t limit) const {
  if (limit == 0) co_return std::vector<MemoryItem>{};
  std::vector<std::string> ids;
  {
    // The guard covers only the ranking and is gone before the files are read, so slow disk access
    // does not hold up writers.
    auto index = co_await index_.read();
    ids = ranked_ids(index->entries, pick, key_at(), limit);
  }
  auto items = co_await load(std::move(ids));
  // Sorts by the values in the files and, for scores, by a fresh time, either of which may differ
  // from what the index ranking saw.
  if (items) resort(*items, key_at());
  co_return items;
}

rt::Task<Expected<std::vector<MemoryItem>>> FileMemoryStore::search(std::string query_text,
                                                                    std::size_t limit) {
  // A plain substring test on lower-cased text: "Foo" finds "seafood". The match only decides what
  // is picked; the order comes from the relevance score. An empty query matches every entry.
  auto holds = [needle = text::to_lower(query_text)](const IndexEntry& e) {
    return e.content_lower.find(needle) != std::string::npos;
  };
  co_return co_await query(std::move(holds), scores_now(*clock_), limit);
}

rt::Task<Expected<std::vector<MemoryItem>>> FileMemoryStore::search_by_tags(std::vector<std::string> tags,
                                                                            std::size_t limit) {
  // No tags can match nothing, so the answer is given without taking the index lock.
  if (tags.empty()) co_return std::vector<MemoryItem>{};
  // One shared tag is enough, and tags are compared exactly, case included.
  auto carries_one = [tags = std::move(tags)](const IndexEntry& e) {
    return std::any_of(e.tags.begin(), e.tags.end(), [&tags](const std::string& t) {
      return std::find(tags.begin(), tags.end(), t) != tags.end();
    });
  };
  co_return co_await query(std::move(carries_one), scores_now(*clock_), limit);
}

rt::Task<Expected<std::vector<MemoryItem>>> FileMemoryStore::get_recent(std::size_t limit) {
  co_return co_await query([](const IndexEntry&) { return true; }, [] { return by_time; }, limit);
}

rt::Task<Expected<std::vector<MemoryItem>>> FileMemoryStore::get_important(float minimum, std::size_t limit) {
  // The bound is inclusive: an entry exactly at `minimum` is picked.
  co_return co_await query([minimum](const IndexEntry& e) { return e.importance >= minimum; },
                           [] { return by_importance; }, limit);
}

// Deletes the files in order and then removes just the entries whose files are gone. It changes
// the index in memory only, so the caller has to follow it with save_index.
rt::Task<FileMemoryStore::Dropped> FileMemoryStore::drop(std::vector<std::string> ids) {
  if (ids.empty()) co_return Dropped{};
  std::vector<stdfs::path> paths;
  for (const auto& id : ids) paths.push_back(item_path(id));
  auto work = [paths = std::move(paths)] {
    Dropped out;
    for (const auto& path : paths) {
      std::error_code ec;
      // A file that is already absent counts as dropped, so its entry still leaves the index. The
      // first failed removal ends the loop, which makes `count` the length of the finished front
      // part of the list.
      if (stdfs::exists(path, ec) && !stdfs::remove(path, ec) && ec) {
        out.status = std::unexpected(Error::from(IoError::from_error_code(ec)));
        break;
      }
      ++out.count;
    }
    return out;
  };
  Dropped dropped = co_await rt::spawn_blocking(std::move(work));
  if (dropped.count == 0) co_return dropped;
  std::unordered_set<std::string> gone;
  // With ids a, b, c and a failure at b, `count` is 1 and only a leaves the index. This is why
  // `ids` is kept whole and its order must match that of `paths`.
  for (std::size_t i = 0; i < dropped.count; ++i) gone.insert(safe_id(ids[i]));
  {
    auto index = co_await index_.write();
    std::erase_if(index->entries, [&gone](const IndexEntry& e) { return gone.contains(e.id); });
    ++index->version;
  }
  co_return dropped;
}

rt::Task<Expected<void>> FileMemoryStore::remove(std::string id) {
  std::vector<std::string> ids{std::move(id)};
  Dropped dropped = co_await drop(std::move(ids));
  // An id that names no file is not an error: it counts as dropped and the index is saved as
  // usual.
  if (!dropped.status) co_return dropped.status;
  co_return co_await save_index();
}

rt::Task<Expected<void>> FileMemoryStore::clear() {
  auto work = [this]() -> Expected<void> {
    std::error_code ec;
    stdfs::directory_iterator it(items_dir_, ec);
    for (const stdfs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      std::error_code ignored;  // a file that cannot be removed stays
      // Goes by what is in the directory and not by the index, so item files without an index
      // entry are removed too.
      if (it->path().extension() == ".json") stdfs::remove(it->path(), ignored);
    }
    if (ec) return std::unexpected(Error::from(IoError::from_error_code(ec)));
    return {};
  };
  auto removed = co_await rt::spawn_blocking(std::move(work));
  if (!removed) co_return removed;
  {
    auto index = co_await index_.write();
    index->entries.clear();
    ++index->version;
  }
  co_return co_await save_index();
}

rt::Task<Expected<std::size_t>> FileMemoryStore::count() {
  auto index = co_await index_.read();
  co_return index->entries.size();
}

rt::Task<Expected<std::size_t>> FileMemoryStore::prune(PrunePolicy policy) {
  const ids::SysTime now = clock_->now();
  // A cutoff before the earliest time the clock can hold: nothing is that old.
  using std::chrono::seconds;
  const auto since_epoch = [](ids::SysTime t) {
    return std::chrono::duration_cast<seconds>(t.time_since_epoch()).count();
  };
  // The number of whole seconds the clock can go back from now. Subtracting a longer age would
  // overflow the time point, so such an age gives no cutoff and this half of the pass picks
  // nothing.
  const std::int64_t reach = since_epoch(now) - since_epoch(ids::SysTime::min());
  // Widened to 64 bits before the multiplication; 30 days give 2,592,000 seconds.
  const std::int64_t age_s = static_cast<std::int64_t>(policy.max_age_days) * 86400;
  const std::optional<ids::SysTime> cutoff =
      age_s < reach ? std::optional(now - seconds(age_s)) : std::nullopt;

  std::vector<std::string> doomed;
  if (cutoff) {
    // The read guard ends with this block. It has to, since drop takes the write lock on the same
    // index.
    auto index = co_await index_.read();
    // Both tests must hold, and both are strict. With a limit of 30 days and an importance of 0.5
    // to keep, a 40-day-old entry goes at 0.4 but stays at 0.5.
    for (const auto& e : index->entries)
      if (e.importance < policy.min_importance_to_keep && e.timestamp < *cutoff) doomed.push_back(e.id);
  }
  Dropped dropped = co_await drop(std::move(doomed));
  std::size_t total = dropped.count;

  // The size limit is applied only if the age pass had no failure, and a max_items of 0 means no
  // limit. It works on the index as the first drop left it.
  if (dropped.status && policy.max_items != 0) {
    doomed.clear();
    {
      auto index = co_await index_.read();
      const auto& entries = index->entries;
      if (entries.size() > policy.max_items) {
        // Ranks every entry, so the positions from max_items onward are the lowest scores. With
        // 103 entries and a limit of 100, ranks 100 to 102 are dropped.
        const auto order = rank(
            entries, [](const IndexEntry&) { return true; }, by_score(now), entries.size());
        for (std::size_t i = policy.max_items; i < order.size(); ++i) doomed.push_back(entries[order[i]].id);
      }
    }
    Dropped more = co_await drop(std::move(doomed));
    total += more.count;
    dropped.status = std::move(more.status);
  }
  // One index write for the whole pass, also when a removal failed after
  // others had gone; the removal's failure is the one reported.
  if (total != 0) {
    auto saved = co_await save_index();
    // A failed index save is reported only if no removal failed before it. Either failure makes
    // the call return an error in place of the total.
    if (!saved && dropped.status) dropped.status = std::move(saved);
  }
  if (!dropped.status) co_return std::unexpected(std::move(dropped.status).error());
  co_return total;
}

}  // namespace qavo::memory

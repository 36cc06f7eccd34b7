// The file memory store over a temporary directory with a manual clock:
// files and their forms, queries with their ranking and ties, pruning, the
// unreadable index, two openings of one directory, modes and concurrency.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "memory/file_memory_store.hpp"
#include "platform/json/record.hpp"
#include "platform/runtime/join_all.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/trace/capture.hpp"
#include "support/temp_dir.hpp"

namespace qavo::memory {
namespace {

namespace stdfs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;
using Items = std::vector<MemoryItem>;

constexpr auto kDay = hours(24);

std::vector<std::string> ids_of(const Items& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.id);
  return out;
}

unsigned mode_of(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

template <class T>
T run(rt::Task<Expected<T>> task) {
  auto out = rt::block_on(std::move(task));
  if (!out) throw std::runtime_error(out.error().to_string());
  return std::move(*out);
}
void run(rt::Task<Expected<void>> task) {
  auto out = rt::block_on(std::move(task));
  if (!out) throw std::runtime_error(out.error().to_string());
}

class FileStore : public ::testing::Test {
 protected:
  std::shared_ptr<FileMemoryStore> open() { return run(FileMemoryStore::open(dir.path() / "mem", clock)); }

  // An item `age` old at the clock's time.
  MemoryItem item(std::string id, std::string content, float importance, ids::SysTime::duration age = {},
                  std::vector<std::string> tags = {}) {
    MemoryItem m = MemoryItem::create(std::move(content)).with_importance(importance);
    m.id = std::move(id);
    m.timestamp = clock->now() - age;
    m.tags = std::move(tags);
    return m;
  }
  void put(const MemoryItem& m) { run(store->store(m)); }
  std::string read(const std::string& rel) const { return dir.read(stdfs::path("mem") / rel); }

  testing::TempDir dir;
  std::shared_ptr<ids::ManualClock> clock = std::make_shared<ids::ManualClock>();
  std::shared_ptr<FileMemoryStore> store = open();
};

TEST_F(FileStore, SafeIds) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b\\c", "a_b_c"}, {"../x", "__x"}, {"...", "_."}, {"....", "__"}, {"plain-id", "plain-id"}};
  for (const auto& [id, safe] : cases) {
    EXPECT_EQ(FileMemoryStore::safe_id(id), safe) << id;
    EXPECT_EQ(FileMemoryStore::safe_id(safe), safe) << "idempotent";
  }
}

TEST_F(FileStore, AnUnsafeIdIsStoredFoundAndDeletedUnderItsSafeForm) {
  put(item("x/y", "content", 0.5f));
  EXPECT_TRUE(stdfs::exists(dir / "mem/items/x_y.json"));
  EXPECT_NE(read("index.json").find("\"id\":\"x_y\""), std::string::npos);
  for (const char* id : {"x/y", "x_y"}) {
    auto found = run(store->retrieve(id));
    ASSERT_TRUE(found) << id;
    EXPECT_EQ(found->id, "x_y");
    EXPECT_EQ(found->content_lower, "content");
  }
  run(store->remove("x/y"));
  EXPECT_FALSE(stdfs::exists(dir / "mem/items/x_y.json"));
  EXPECT_EQ(run(store->count()), 0u);
  EXPECT_EQ(read("index.json"), "[]");
}

// A failed item write leaves the index and the old file as they were.
TEST_F(FileStore, AFailedItemWriteTouchesNeitherIndexNorItem) {
  put(item("kept", "old", 0.5f));
  dir.mkdir("mem/items/blocked.json");
  auto stored = rt::block_on(store->store(item("blocked", "x", 0.5f)));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), "Failed to rename memory item: blocked");
  EXPECT_EQ(run(store->count()), 1u);
  EXPECT_EQ(read("index.json").find("blocked"), std::string::npos);
  for (const auto& entry : stdfs::directory_iterator(dir / "mem/items"))
    EXPECT_NE(entry.path().extension(), ".tmp") << "a failed write removes its temporary file";

  dir.write("mem/items/kept.json.tmp", "stale");
  stdfs::permissions(dir / "mem/items/kept.json.tmp", stdfs::perms::all);
  put(item("kept", "new", 0.5f));
  EXPECT_EQ(run(store->retrieve("kept"))->content, "new");
  EXPECT_EQ(mode_of(dir / "mem/items/kept.json"), 0600u) << "a stale temporary file does not lend its mode";
}

// What writes killed midway left goes at the next opening: the temporary
// files of processes that are gone, and the fixed names of earlier
// versions; a live process's write in progress stays, and so do the items.
TEST_F(FileStore, OpeningClearsWhatKilledWritesLeft) {
  put(item("a", "content", 0.5f));
  // A pid above any the kernel hands out is a process that is gone.
  const char* stale[] = {"items/a.json.tmp", "items/a.json.17.2147483647.tmp", "index.json.tmp",
                         "index.json.5.2147483647.tmp"};
  for (const char* name : stale) dir.write(stdfs::path("mem") / name, "partial");
  const std::string live = "items/b.json.1." + std::to_string(::getppid()) + ".tmp";
  dir.write(stdfs::path("mem") / live, "in progress");
  store.reset();
  store = open();
  for (const char* name : stale) EXPECT_FALSE(stdfs::exists(dir / "mem" / name)) << name;
  EXPECT_TRUE(stdfs::exists(dir / "mem" / live));
  EXPECT_EQ(run(store->retrieve("a"))->content, "content");
}

TEST_F(FileStore, FileForms) {
  put(item("a", "First", 0.5f));
  put(item("b", "Second", 0.5f));
  put(item("a", "First again", 0.7f));
  const std::string index = read("index.json");
  EXPECT_EQ(index.find('\n'), std::string::npos);
  ASSERT_TRUE(index.starts_with(
      R"([{"id":"a","content_lower":"first again","tags":[],"importance":0.7,"timestamp":")"))
      << index << "\nthe second store of one id keeps its place";
  EXPECT_NE(index.find(R"(,"memory_type":"episodic"},{"id":"b")"), std::string::npos) << index;
  EXPECT_EQ(run(store->count()), 2u);

  const std::string file = read("items/a.json");
  EXPECT_TRUE(file.starts_with("{\n  \"id\": \"a\",\n  \"content\": \"First again\",")) << file;
  EXPECT_TRUE(file.ends_with("\n  \"last_accessed\": null\n}")) << file;
}

TEST_F(FileStore, SearchMatchesLowerCasedSubstrings) {
  put(item("e1", "An Error occurred", 0.5f));
  put(item("e2", "error in parsing", 0.5f));
  put(item("e3", "all fine", 0.5f));
  EXPECT_EQ(ids_of(run(store->search("ERROR", 10))), (std::vector<std::string>{"e1", "e2"}));
  EXPECT_TRUE(run(store->search("error in", 10)).size() == 1);
  EXPECT_TRUE(run(store->search("in error", 10)).empty());
  EXPECT_EQ(run(store->search("", 10)).size(), 3u);
  EXPECT_TRUE(run(store->search("", 0)).empty());
}

// Equal scores keep index order in every query; higher scores come first.
TEST_F(FileStore, RankingAndTies) {
  put(item("old-important", "note", 0.9f, 60 * kDay, {"t"}));
  put(item("tie-1", "note", 0.5f, {}, {"t", "u"}));
  put(item("tie-2", "note", 0.5f, {}, {"u"}));
  put(item("new-low", "note", 0.1f, {}, {"v"}));
  // 0.7·0.9 + 0.3·e^-2 ≈ 0.671 beats 0.7·0.5 + 0.3 = 0.65.
  const std::vector<std::string> by_score{"old-important", "tie-1", "tie-2", "new-low"};
  EXPECT_EQ(ids_of(run(store->search("note", 10))), by_score);
  EXPECT_EQ(ids_of(run(store->search("note", 2))), (std::vector<std::string>{"old-important", "tie-1"}));
  EXPECT_EQ(ids_of(run(store->search_by_tags({"u", "t"}, 10))),
            (std::vector<std::string>{"old-important", "tie-1", "tie-2"}));
  EXPECT_TRUE(run(store->search_by_tags({}, 10)).empty());
  EXPECT_TRUE(run(store->search_by_tags({"T"}, 10)).empty()) << "tags compare case-sensitively";
  EXPECT_EQ(ids_of(run(store->get_recent(3))), (std::vector<std::string>{"tie-1", "tie-2", "new-low"}));
  EXPECT_EQ(ids_of(run(store->get_important(0.5f, 10))),
            (std::vector<std::string>{"old-important", "tie-1", "tie-2"}));
  EXPECT_EQ(ids_of(run(store->get_important(0.95f, 10))), std::vector<std::string>{});
}

TEST_F(FileStore, AMissingItemFileIsSkippedNotReplaced) {
  for (const char* id : {"best", "b", "c", "d"})
    put(item(id, "match", id == std::string("best") ? 0.9f : 0.5f));
  stdfs::remove(dir / "mem/items/best.json");
  EXPECT_EQ(ids_of(run(store->search("match", 3))), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(run(store->count()), 4u) << "count reads the index";
  EXPECT_FALSE(run(store->retrieve("best")));
}

TEST_F(FileStore, AnItemFileThatNoLongerParsesFailsTheQuery) {
  put(item("a", "text", 0.5f));
  dir.write("mem/items/a.json", "{broken");
  EXPECT_FALSE(rt::block_on(store->search("text", 5)));
  EXPECT_FALSE(rt::block_on(store->retrieve("a")));
}

// Pruning reads the clock once: the age pass, then the score pass in f32.
TEST_F(FileStore, Prune) {
  put(item("old-low", "x", 0.4f, 10 * kDay));
  put(item("old-high", "x", 0.6f, 10 * kDay));
  put(item("new-low", "x", 0.4f, seconds(1)));
  put(item("new-high", "x", 0.8f, seconds(1)));
  put(item("now-low", "x", 0.3f));
  EXPECT_EQ(run(store->prune(PrunePolicy{})), 0u) << "everything is younger than 90 days";

  // A timestamp equal to the cutoff stays; older ones below the bar go.
  EXPECT_EQ(run(store->prune(PrunePolicy{0, 0.5f, 0})), 2u);
  EXPECT_EQ(ids_of(run(store->get_recent(10))),
            (std::vector<std::string>{"now-low", "new-high", "old-high"}));

  // Scores: now-low 0.21 + 0.3; new-high 0.56 + 0.3·e^(-1/2592000); old-high
  // 0.42 + 0.3·e^(-1/3).
  EXPECT_EQ(run(store->prune(PrunePolicy{90, 0.5f, 2})), 1u);
  EXPECT_EQ(ids_of(run(store->search("", 10))), (std::vector<std::string>{"new-high", "old-high"}));
  EXPECT_FALSE(stdfs::exists(dir / "mem/items/now-low.json"));

  // An age beyond what the clock can hold removes nothing by age.
  EXPECT_EQ(run(store->prune(PrunePolicy{std::numeric_limits<std::uint32_t>::max(), 1.0f, 0})), 0u);
}

// Renames onto index.json since the watch began: each index write is one.
// Both halves of a rename are watched, as the kernel merges an unread event
// into an identical one before it.
class IndexWrites {
 public:
  explicit IndexWrites(const stdfs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_FROM | IN_MOVED_TO) < 0)
      throw std::runtime_error("inotify watch failed");
  }
  ~IndexWrites() { ::close(fd_); }
  IndexWrites(const IndexWrites&) = delete;
  IndexWrites& operator=(const IndexWrites&) = delete;

  // The events are queued by the renames themselves, so all are here once
  // the writing call has returned.
  int count() {
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        if ((ev->mask & IN_MOVED_TO) && ev->len != 0 && std::string_view(ev->name) == "index.json")
          ++renames_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return renames_;
  }

 private:
  int fd_;
  int renames_ = 0;
};

// Both passes of one prune end in a single index write, and the index on
// disk is the one that removing the items one by one would leave.
TEST_F(FileStore, APruneWritesTheIndexOnce) {
  for (int i = 0; i < 6; ++i) put(item("old-" + std::to_string(i), "x", 0.1f, 10 * kDay));
  put(item("keep", "x", 0.9f, 10 * kDay));
  put(item("fresh-high", "x", 0.6f));
  put(item("fresh-low", "x", 0.2f));
  put(item("fresh-lowest", "x", 0.1f));
  IndexWrites writes(dir.path() / "mem");
  // Six go by age; of the four left the two best-scored stay.
  EXPECT_EQ(run(store->prune(PrunePolicy{1, 0.5f, 2})), 8u);
  EXPECT_EQ(writes.count(), 1);
  EXPECT_EQ(run(store->prune(PrunePolicy{1, 0.5f, 2})), 0u);
  EXPECT_EQ(writes.count(), 1) << "a prune that removes nothing writes nothing";

  std::vector<std::string> files;
  for (const auto& f : stdfs::directory_iterator(dir / "mem/items")) files.push_back(f.path().filename());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"fresh-high.json", "keep.json"}));
  store.reset();
  store = open();
  EXPECT_EQ(ids_of(run(store->get_recent(10))), (std::vector<std::string>{"fresh-high", "keep"}));
}

// A removal that fails ends the prune with its error; what went before it
// is gone from the index on disk as well.
TEST_F(FileStore, APruneStoppedByAFailedRemovalStillWritesWhatWent) {
  for (const char* id : {"a", "b", "c"}) put(item(id, "x", 0.1f, 10 * kDay));
  stdfs::remove(dir / "mem/items/b.json");
  dir.write("mem/items/b.json/inside", "a non-empty directory cannot be removed as a file");
  EXPECT_FALSE(rt::block_on(store->prune(PrunePolicy{1, 0.5f, 0})));
  EXPECT_FALSE(stdfs::exists(dir / "mem/items/a.json"));
  EXPECT_TRUE(stdfs::exists(dir / "mem/items/c.json"));
  store.reset();
  store = open();
  EXPECT_EQ(run(store->count()), 2u);
  EXPECT_FALSE(run(store->retrieve("a")));
  EXPECT_TRUE(run(store->retrieve("c")));
}

TEST_F(FileStore, ClearRemovesOnlyItemFiles) {
  put(item("a", "x", 0.5f));
  put(item("b", "x", 0.5f));
  dir.write("mem/items/a.json.tmp", "partial");
  dir.write("mem/items/notes.txt", "keep");
  run(store->clear());
  EXPECT_FALSE(stdfs::exists(dir / "mem/items/a.json"));
  EXPECT_FALSE(stdfs::exists(dir / "mem/items/b.json"));
  EXPECT_TRUE(stdfs::exists(dir / "mem/items/a.json.tmp"));
  EXPECT_TRUE(stdfs::exists(dir / "mem/items/notes.txt"));
  EXPECT_EQ(run(store->count()), 0u);
  EXPECT_EQ(read("index.json"), "[]");
}

// An index that does not parse is kept aside and rebuilt from the items, so
// the next write does not make an empty index permanent.
TEST_F(FileStore, AnUnreadableIndexIsSetAsideAndRebuilt) {
  put(item("older", "first", 0.5f, seconds(10)));
  put(item("newer", "second", 0.5f));
  store.reset();
  const std::string good = read("index.json");
  dir.write("mem/index.json", "not json");

  trace::CaptureSink capture;
  store = open();
  EXPECT_EQ(run(store->count()), 2u);
  EXPECT_EQ(ids_of(run(store->get_recent(5))), (std::vector<std::string>{"newer", "older"}));
  EXPECT_EQ(read("index.json"), good) << "rebuilt oldest first";
  const auto aside = dir / ("mem/index.json.corrupt-" + std::to_string(ids::unix_millis(clock->now())));
  EXPECT_EQ(dir.read(aside.lexically_relative(dir.path())), "not json");
  bool warned = false;
  for (const auto& r : capture.records())
    warned |= r.message.find("index.json.corrupt-") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST_F(FileStore, TwoOpeningsOfOneDirectoryShareTheStore) {
  dir.mkdir("sub");
  auto other = run(FileMemoryStore::open(dir.path() / "sub/../mem", clock));
  EXPECT_EQ(other.get(), store.get());
  put(item("from-first", "x", 0.5f));
  run(other->store(item("from-second", "x", 0.5f)));
  EXPECT_EQ(run(store->count()), 2u);
  store.reset();
  other.reset();
  store = open();
  EXPECT_EQ(run(store->count()), 2u) << "index.json lists both sessions' items";
}

TEST_F(FileStore, FilesAreTheOwnersOnly) {
  put(item("a", "x", 0.5f));
  EXPECT_EQ(mode_of(dir / "mem"), 0700u);
  EXPECT_EQ(mode_of(dir / "mem/items"), 0700u);
  EXPECT_EQ(mode_of(dir / "mem/index.json"), 0600u);
  EXPECT_EQ(mode_of(dir / "mem/items/a.json"), 0600u);
}

TEST_F(FileStore, ANonFiniteImportanceStaysReadable) {
  MemoryItem nan = item("nan", "x", 0.5f);
  nan.importance = std::numeric_limits<float>::quiet_NaN();
  MemoryItem inf = item("inf", "x", 0.5f);
  inf.importance = std::numeric_limits<float>::infinity();
  put(nan);
  put(inf);
  EXPECT_EQ(run(store->retrieve("nan"))->importance, 0.0f);
  EXPECT_EQ(run(store->retrieve("inf"))->importance, 1.0f);
  store.reset();
  store = open();
  EXPECT_EQ(ids_of(run(store->get_important(0.0f, 5))), (std::vector<std::string>{"inf", "nan"}));
}

// Many stores at once: every item file is whole and the index that remains
// holds every entry.
TEST_F(FileStore, ConcurrentStoresLeaveACompleteIndex) {
  constexpr int kItems = 40;
  std::vector<rt::Task<Expected<void>>> tasks;
  for (int i = 0; i < kItems; ++i) tasks.push_back(store->store(item("i" + std::to_string(i), "x", 0.5f)));
  for (auto& r : rt::block_on(rt::join_all(std::move(tasks)))) ASSERT_TRUE(r && *r);
  auto entries = json::from_text<std::vector<IndexEntry>>(read("index.json"));
  ASSERT_TRUE(entries) << read("index.json");
  EXPECT_EQ(entries->size(), static_cast<std::size_t>(kItems));
}

}  // namespace
}  // namespace qavo::memory

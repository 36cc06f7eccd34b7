// The file session store over temporary directories: file names (the
// plain id as the name for safe ids, distinct ones for the rest), listing, the failure
// texts, modes, and the in-memory store beside it.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/fs/save_temp.hpp"
#include "platform/json/read.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/trace/capture.hpp"
#include "store/file_session_store.hpp"
#include "support/temp_dir.hpp"
#include "support/without_root_access.hpp"

extern char** environ;

namespace qavo::testing {
namespace {

namespace fs = std::filesystem;
using store::FileSessionStore;
using store::SessionData;

SessionData record(std::string id, std::string workspace = "/ws") {
  return {.id = std::move(id),
          .config = {.workspace = std::move(workspace)},
          .messages = {llm::Message::user("hi")}};
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::ranges::sort(v);
  return v;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return sorted(std::move(names));
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class FileStore : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path dir = tmp / "a" / "sessions";
  std::shared_ptr<FileSessionStore> store = rt::block_on(FileSessionStore::create(dir)).value();

  void save(const SessionData& d) { ASSERT_TRUE(rt::block_on(store->save(d)).has_value()) << d.id; }
  std::optional<SessionData> load(const std::string& id) {
    auto loaded = rt::block_on(store->load(id));
    EXPECT_TRUE(loaded.has_value()) << loaded.error().to_string();
    return loaded ? *loaded : std::nullopt;
  }
  std::vector<std::string> list() { return sorted(rt::block_on(store->list()).value()); }
};

TEST_F(FileStore, SavesPrettyPrivateFilesAndLoadsThemBack) {
  EXPECT_EQ(store->backend_name(), "file");
  EXPECT_EQ(store->dir(), dir);  // as given, not made canonical
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_FALSE(load("abc").has_value());

  trace::CaptureSink logs;
  save(record("abc"));
  const fs::path file = dir / "abc.json";
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_TRUE(tmp.read(file).starts_with("{\n  \"id\": \"abc\",\n  \"config\": {\n    \"name\": \"\","));
  ASSERT_EQ(logs.find("Saved session abc to " + file.string()).size(), 1u);
  auto back = load("abc");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->messages, record("abc").messages);
  EXPECT_EQ(logs.find("Loaded session abc from " + file.string()).size(), 1u);

  // The file is the record's pretty text exactly, with and without messages.
  SessionData rich = record("rich");
  rich.messages.push_back(llm::Message::tool_result("t1", "line one\nline \"two\"", true));
  rich.tool_names = {"read"};
  save(rich);
  EXPECT_EQ(tmp.read(dir / "rich.json"), json::pretty(rich));
  SessionData bare = record("bare");
  bare.messages.clear();
  save(bare);
  EXPECT_EQ(tmp.read(dir / "bare.json"), json::pretty(bare));
  fs::remove(dir / "rich.json");
  fs::remove(dir / "bare.json");

  // Saving again replaces the file; nothing else is left in the directory.
  save(record("abc", "/other"));
  EXPECT_EQ(load("abc")->config.workspace, "/other");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // A deleted directory holds no session.
  fs::remove_all(dir);
  EXPECT_FALSE(load("abc").has_value());
  EXPECT_FALSE(rt::block_on(store->exists("abc")));
}

TEST_F(FileStore, SafeIdsKeepTheirNamesAndNoTwoIdsShareAFile) {
  // Ids without "/", "\" or ".." are their own file names.
  for (const std::string id : {"abc", "x.json", "a_b", "", "."}) {
    EXPECT_EQ(store->session_path(id), dir / (id + ".json")) << id;
  }
  // The rest are made safe, stay inside the directory and differ from each
  // other and from every safe name.
  const std::vector<std::string> unsafe = {"a/b", "a\\b", "../x", "...", "....", "a/b/", "../../etc/passwd"};
  std::set<fs::path> paths = {store->session_path("a_b"), store->session_path("__x")};
  for (const auto& id : unsafe) {
    const fs::path p = store->session_path(id);
    EXPECT_EQ(p.parent_path(), dir) << id;
    EXPECT_TRUE(p.filename().string().starts_with(fs::path(FileSessionStore::file_id(id)).string())) << id;
    EXPECT_TRUE(paths.insert(p).second) << id << " shares " << p;
  }
  EXPECT_TRUE(FileSessionStore::file_id("../x").starts_with("__x.."));

  // "a/b" and "a_b" are two sessions; list gives the ids as saved.
  save(record("a/b", "/one"));
  save(record("a_b", "/two"));
  save(record("../x", "/three"));
  EXPECT_EQ(load("a/b")->config.workspace, "/one");
  EXPECT_EQ(load("a_b")->config.workspace, "/two");
  EXPECT_EQ(load("../x")->config.workspace, "/three");
  EXPECT_FALSE(load("__x").has_value());
  EXPECT_EQ(list(), (std::vector<std::string>{"../x", "a/b", "a_b"}));
  EXPECT_TRUE(fs::exists(dir / "a_b.json"));
  EXPECT_FALSE(fs::exists(tmp / "a" / "x.json"));
}

TEST_F(FileStore, ListTakesOnlyJsonEntries) {
  save(record(""));  // ".json": found by its id, not listed
  EXPECT_TRUE(load("").has_value());
  EXPECT_TRUE(rt::block_on(store->exists("")));
  for (const char* name : {"x.JSON", "x.json.123.45.tmp", ".health_check", "noext", "x.json.json"})
    tmp.write(dir / name, "{}");
  fs::create_directory(dir / "d.json");
  EXPECT_EQ(list(), (std::vector<std::string>{"d", "x.json"}));

  // A made-safe name whose file does not say its id is passed over.
  tmp.write(dir / (FileSessionStore::file_id("a/b") + ".json"), "not json");
  EXPECT_EQ(list(), (std::vector<std::string>{"d", "x.json"}));
}

TEST_F(FileStore, RemoveIsQuietForAbsentSessions) {
  trace::CaptureSink logs;
  EXPECT_TRUE(rt::block_on(store->remove("nope")).has_value());
  EXPECT_TRUE(logs.records().empty());
  save(record("s"));
  EXPECT_TRUE(rt::block_on(store->exists("s")));
  EXPECT_TRUE(rt::block_on(store->remove("s")).has_value());
  EXPECT_EQ(logs.find("Deleted session s from " + (dir / "s.json").string()).size(), 1u);
  EXPECT_TRUE(rt::block_on(store->remove("s")).has_value());
  EXPECT_FALSE(rt::block_on(store->exists("s")));
}

// A file set aside keeps its bytes under a name that list() does not take
// for a session; nothing stored, nothing moved. The memory store has no
// unreadable records to keep.
TEST_F(FileStore, SetAsideKeepsTheFileOutOfTheWay) {
  EXPECT_EQ(*rt::block_on(store->set_aside("none")), std::nullopt);
  tmp.write("a/sessions/x.json", "{ damaged");
  auto aside = rt::block_on(store->set_aside("x"));
  ASSERT_TRUE(aside.has_value() && aside->has_value()) << (aside ? "none" : aside.error().to_string());
  const fs::path kept(**aside);
  EXPECT_EQ(kept.parent_path(), dir);
  EXPECT_TRUE(kept.filename().string().starts_with("x.json.") &&
              kept.filename().string().ends_with(".unreadable"))
      << kept;
  EXPECT_EQ(tmp.read(fs::relative(kept, tmp.path())), "{ damaged");
  EXPECT_FALSE(rt::block_on(store->exists("x")));
  EXPECT_TRUE(rt::block_on(store->list())->empty());
  EXPECT_EQ(*rt::block_on(store::MemorySessionStore().set_aside("x")), std::nullopt);
}

// A record that would read but for an invalid byte in one of its strings
// (a known field's or a skipped one's) is refused as text, not as a record.
TEST_F(FileStore, InvalidUtf8InAStringFailsTheRead) {
  const std::string bad = (dir / "bad.json").string();
  for (const char* key : {"id", "unknown"}) {
    std::string text = json::pretty(record("bad"));
    text.insert(1, std::string("\n  \"") + key + "\": \"caf\xC3\xA9 \xFF\",");
    tmp.write(dir / "bad.json", text);
    auto loaded = rt::block_on(store->load("bad"));
    ASSERT_FALSE(loaded.has_value()) << key;
    EXPECT_EQ(loaded.error().message(), "Failed to read session file: " + bad) << key;
    EXPECT_NE(loaded.error().to_string().find("invalid UTF-8 sequence at byte"), std::string::npos)
        << loaded.error().to_string();
  }
}

TEST_F(FileStore, FailureTexts) {
  const std::string bad = (dir / "bad.json").string();
  struct Case {
    const char* name;
    std::string content;
    std::string outer;
    std::string cause;  // a part of the wrapped message
  };
  const std::vector<Case> cases = {
      {"invalid json", "{", "Failed to parse session file: " + bad, " at line 1"},
      {"missing field", R"({"id":"bad"})", "Failed to parse session file: " + bad, "missing field `config`"},
      {"trailing text", R"({"id":"bad"} x)", "Failed to parse session file: " + bad, " at line 1"},
      {"invalid utf-8", "\xff\xfe", "Failed to read session file: " + bad, "valid UTF-8"},
  };
  for (const auto& c : cases) {
    tmp.write(dir / "bad.json", c.content);
    auto loaded = rt::block_on(store->load("bad"));
    ASSERT_FALSE(loaded.has_value()) << c.name;
    EXPECT_EQ(loaded.error().message(), c.outer) << c.name;
    EXPECT_NE(loaded.error().to_string().find(c.cause), std::string::npos) << loaded.error().to_string();
    EXPECT_TRUE(rt::block_on(store->exists("bad"))) << c.name;
  }
  // A directory in a file's place: unreadable, and a save cannot rename onto it.
  tmp.write(dir / "d.json" / "inner", "x");
  auto dir_read = rt::block_on(store->load("d"));
  ASSERT_FALSE(dir_read.has_value());
  EXPECT_EQ(dir_read.error().message(), "Failed to read session file: " + (dir / "d.json").string());
  auto renamed = rt::block_on(store->save(record("d")));
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().message(), "Failed to rename session file: d");
  EXPECT_TRUE(fs::is_directory(dir / "d.json"));
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"bad.json", "d.json"}));  // no temporary file left

  // Once the directory is gone, the temporary file cannot be created.
  fs::remove_all(dir);
  auto gone = rt::block_on(store->save(record("s")));
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().message().starts_with("Failed to create temp file: " + (dir / "s.json.").string()))
      << gone.error().message();
  EXPECT_TRUE(gone.error().message().ends_with(".tmp"));
  auto listed = rt::block_on(store->list());
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().message(), "Failed to read session directory: " + dir.string());
  auto health = rt::block_on(store->health_check());
  ASSERT_FALSE(health.has_value());
  EXPECT_EQ(health.error().message(), "Store directory not writable: " + dir.string());

  // A file where the directory should be.
  tmp.write("plain", "x");
  auto created = rt::block_on(FileSessionStore::create(tmp / "plain" / "s"));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().message(),
            "Failed to create session directory: " + (tmp / "plain" / "s").string());
}

TEST_F(FileStore, HealthCheckLeavesNothingBehind) {
  EXPECT_TRUE(rt::block_on(store->health_check()).has_value());
  EXPECT_FALSE(fs::exists(dir / ".health_check"));
}

TEST_F(FileStore, AReadOnlyDirectoryKeepsTheOldFile) {
  if (rerun_without_root_access()) return;
  save(record("s", "/old"));
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  auto saved = rt::block_on(store->save(record("s", "/new")));
  auto health = rt::block_on(store->health_check());
  fs::permissions(dir, fs::perms::owner_all);
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().message().starts_with("Failed to create temp file: "));
  EXPECT_EQ(load("s")->config.workspace, "/old");
  ASSERT_FALSE(health.has_value());
  EXPECT_EQ(health.error().message(), "Store directory not writable: " + dir.string());
}

// A NUL ended the id where its path met the system: "team\0alice" and
// "team\0bob" shared the file "team", and loading one gave the other's record.
TEST_F(FileStore, IdsAndDirectoriesWithANulAreRefused) {
  using namespace std::string_literals;
  const std::string alice = "team\0alice"s, bob = "team\0bob"s;
  const std::string refused = R"(Session id must not contain a NUL character: "team\u{0})";
  auto saved = rt::block_on(store->save(record(alice)));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), refused + R"(alice")");
  auto loaded = rt::block_on(store->load(bob));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), refused + R"(bob")");
  EXPECT_FALSE(rt::block_on(store->remove(bob)).has_value());
  EXPECT_FALSE(rt::block_on(store->exists(alice)));
  EXPECT_TRUE(names_in(dir).empty());

  auto created = rt::block_on(FileSessionStore::create(tmp / "s\0x"s));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().to_string(), "Failed to create session directory: " + (tmp / "s\0x"s).string() +
                                             R"(: path must not contain a NUL character: ")" + tmp.str() +
                                             R"(/s\u{0}x")");
  EXPECT_FALSE(fs::exists(tmp / "s"));
}

// A process killed while saving leaves its temporary file; opening a store
// removes those that no save can still finish, and only those.
TEST(FileStoreTemps, OpeningRemovesOnlyStaleTemporaryFiles) {
  TempDir tmp;
  const std::string own = std::to_string(::getpid());
  const std::string live = std::to_string(::getppid());  // another process, alive
  // A process that has ended: spawned and reaped.
  pid_t ended_pid = 0;
  char* true_argv[] = {const_cast<char*>("true"), nullptr};
  ASSERT_EQ(::posix_spawnp(&ended_pid, "true", nullptr, nullptr, true_argv, environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(ended_pid, &status, 0), ended_pid);
  const std::string ended = std::to_string(ended_pid);

  const std::vector<std::string> stale = {"a.json.1." + own + ".tmp", "a.json.2." + ended + ".tmp",
                                          ".json.3." + ended + ".tmp",
                                          "x..0123456789abcdef.json.4." + ended + ".tmp"};
  const std::vector<std::string> kept = {
      "a.json",
      "a.json.5." + live + ".tmp",       // perhaps a save in progress there
      "a.json.tmp",                      // not the pattern
      "a.txt.6." + ended + ".tmp",       // not a session file's
      "a.json.x." + ended + ".tmp",      // no time
      "a.json.7." + ended + ".tmp.bak",  // another suffix
      "a.json.8.0.tmp",                  // no process has id 0
  };
  for (const auto& name : stale) tmp.write(name, "{");
  for (const auto& name : kept) tmp.write(name, "{");
  tmp.mkdir("d.json.9." + ended + ".tmp");            // a directory
  tmp.link("l.json.10." + ended + ".tmp", "a.json");  // a link
  // A save in progress in this process, by another store object on the
  // directory spelled another way.
  std::optional<qavo::fs::SaveTemp> in_progress(std::in_place, tmp / "." / "b.json");
  tmp.write(in_progress->path().filename(), "{");

  auto store = rt::block_on(FileSessionStore::create(tmp.path()));
  ASSERT_TRUE(store.has_value());
  std::vector<std::string> want = kept;
  want.push_back("d.json.9." + ended + ".tmp");
  want.push_back("l.json.10." + ended + ".tmp");
  want.push_back(in_progress->path().filename().string());
  EXPECT_EQ(names_in(tmp.path()), sorted(want));
  // Once that save has ended, its name is gone too.
  in_progress.reset();
  want.pop_back();
  EXPECT_EQ(names_in(tmp.path()), sorted(want));
}

TEST(MemorySessionStore, CopiesInAndOutWithExactIds) {
  store::MemorySessionStore store;
  EXPECT_EQ(store.backend_name(), "memory");
  EXPECT_TRUE(rt::block_on(store.health_check()).has_value());
  EXPECT_FALSE(rt::block_on(store.load("a/b"))->has_value());

  SessionData d = record("a/b");
  ASSERT_TRUE(rt::block_on(store.save(d)).has_value());
  d.messages.push_back(llm::Message::user("changed after save"));
  auto loaded = rt::block_on(store.load("a/b"));
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->messages.size(), 1u);
  (*loaded)->messages.clear();  // the caller's copy, not the stored one
  EXPECT_EQ((*rt::block_on(store.load("a/b")))->messages.size(), 1u);

  EXPECT_TRUE(rt::block_on(store.exists("a/b")));
  EXPECT_FALSE(rt::block_on(store.exists("a_b")));  // no sanitising
  ASSERT_TRUE(rt::block_on(store.save(record("", "/other"))).has_value());
  EXPECT_EQ(sorted(*rt::block_on(store.list())), (std::vector<std::string>{"", "a/b"}));

  // Saving again replaces; removing twice succeeds both times.
  ASSERT_TRUE(rt::block_on(store.save(record("a/b", "/new"))).has_value());
  EXPECT_EQ((*rt::block_on(store.load("a/b")))->config.workspace, "/new");
  EXPECT_TRUE(rt::block_on(store.remove("a/b")).has_value());
  EXPECT_TRUE(rt::block_on(store.remove("a/b")).has_value());
  EXPECT_FALSE(rt::block_on(store.exists("a/b")));
}

}  // namespace
}  // namespace qavo::testing

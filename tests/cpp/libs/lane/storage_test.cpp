// Dead letters and the storage files: the bytes written, what loading keeps,
// and a malformed file moved aside instead of being overwritten.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "libs/lane/dlq.hpp"
#include "libs/lane/storage.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/trace/capture.hpp"
#include "support/temp_dir.hpp"

namespace qavo::lane {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Drives LocalStorage and DeadLetterQueue as their callers do and checks both what stays in memory
// and what reaches the disk. Most storage tests open a storage on a new temporary directory,
// change it through rt::block_on, then compare the file text or load the records back, sometimes
// through a second storage on the same directory. CaptureSink collects the log records, so a test
// must create it before the step whose messages it counts. The queue tests need no files. The
// fixed time below keeps the expected timestamps constant.
const ids::SysTime kT0{std::chrono::seconds(1'700'000'000)};  // 2023-11-14T22:13:20Z

// Gives null after a recorded failure, because ASSERT macros cannot be used in a function that
// returns a value. A test that goes on to use the storage should therefore check the pointer
// first.
std::shared_ptr<LocalStorage> open(const fs::path& dir) {
  auto storage = rt::block_on(LocalStorage::open(dir));
  EXPECT_TRUE(storage) << (storage ? "" : storage.error().message());
  return storage ? *storage : nullptr;
}

// Fills StoredCommand by position, so the order here must follow the order of its fields: id,
// command type, lane, payload, retry count, creation time, last attempt.
StoredCommand command(std::string id, ids::SysTime created, std::optional<ids::SysTime> last = std::nullopt) {
  return {std::move(id), "bash", "execute", json::Value::object(), 0, created, last};
}

// The files that sit beside the two storage files (temporaries, moved-aside copies).
std::vector<std::string> others(const fs::path& dir) {
  // Directory iteration has no defined order. Callers therefore look only at the count, or at the
  // single entry after checking that there is just one.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    if (name != "commands.json" && name != "dead_letters.json") out.push_back(name);
  }
  return out;
}

TEST(LocalStorage, CommandsFileByteForByte) {
  testing::TempDir tmp;
  // Neither "queue" nor "store" exists yet, so opening has to create both levels.
  const fs::path dir = tmp / "queue" / "store";
  auto storage = open(dir);
  ASSERT_TRUE(storage);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_FALSE(fs::exists(storage->commands_path()));  // nothing until the first change

  ASSERT_TRUE(rt::block_on(storage->save_command(command("a", kT0))));
  // Fractions: none when zero, then the fewest of 3, 6 or 9 digits.
  auto b = command("b", kT0 + milliseconds(500), kT0 + milliseconds(500) + nanoseconds(1));
  // The keys go in as z, a and are expected in the file as a, z. The null member must be written
  // out, not left out.
  b.payload = json::Value{{"z", 1}, {"a", nullptr}};
  b.retry_count = 2;
  ASSERT_TRUE(rt::block_on(storage->save_command(b)));

  // The raw string pins the indent, the field order, an empty object as {} and the absence of a
  // final newline. Records stand in the order they were saved. Half a second needs three digits,
  // .500, while one nanosecond more needs all nine, .500000001.
  EXPECT_EQ(tmp.read("queue/store/commands.json"),
            R"([
  {
    "id": "a",
    "command_type": "bash",
    "lane_id": "execute",
    "payload": {},
    "retry_count": 0,
    "created_at": "2023-11-14T22:13:20Z",
    "last_attempt_at": null
  },
  {
    "id": "b",
    "command_type": "bash",
    "lane_id": "execute",
    "payload": {
      "a": null,
      "z": 1
    },
    "retry_count": 2,
    "created_at": "2023-11-14T22:13:20.500Z",
    "last_attempt_at": "2023-11-14T22:13:20.500000001Z"
  }
])");
  EXPECT_TRUE(others(dir).empty());  // the temporary file was renamed into place

  // Removing an unknown id rewrites the same content.
  const std::string before = tmp.read("queue/store/commands.json");
  // Removing an id that is not stored counts as success, so callers need not check for it first.
  ASSERT_TRUE(rt::block_on(storage->remove_command("nope")));
  EXPECT_EQ(tmp.read("queue/store/commands.json"), before);

  // A second storage on the directory reads back what was written.
  auto again = open(dir);
  // Loading through the second storage proves that the values survive the trip through the file,
  // down to the single nanosecond, and do not just come from the first one's memory.
  auto loaded = rt::block_on(again->load_commands());
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_FALSE((*loaded)[0].last_attempt_at);
  EXPECT_EQ((*loaded)[1].created_at, kT0 + milliseconds(500));
  EXPECT_EQ((*loaded)[1].last_attempt_at, kT0 + milliseconds(500) + nanoseconds(1));
  EXPECT_EQ((*loaded)[1].payload, b.payload);
}

TEST(LocalStorage, DeadLetterFileAndClearing) {
  testing::TempDir tmp;
  auto storage = open(tmp.path());
  // The fields are given by position: command id, type, lane, error text, attempts, time of
  // failure.
  ASSERT_TRUE(rt::block_on(
      storage->save_dead_letter({"c1", "bash", "execute", "Command timed out after 1.5s", 4, kT0})));
  EXPECT_EQ(tmp.read("dead_letters.json"), R"([
  {
    "command_id": "c1",
    "command_type": "bash",
    "lane_id": "execute",
    "error": "Command timed out after 1.5s",
    "attempts": 4,
    "failed_at": "2023-11-14T22:13:20Z"
  }
])");
  // Clearing dead letters leaves a file holding an empty array, whereas clear_all below removes
  // both files.
  ASSERT_TRUE(rt::block_on(storage->clear_dead_letters()));
  EXPECT_EQ(tmp.read("dead_letters.json"), "[]");

  ASSERT_TRUE(rt::block_on(storage->save_command(command("a", kT0))));
  ASSERT_TRUE(rt::block_on(storage->clear_all()));
  EXPECT_FALSE(fs::exists(storage->commands_path()));
  EXPECT_FALSE(fs::exists(storage->dead_letters_path()));
  // The storage stays usable after clear_all: the next save creates the file again. The single
  // record loaded afterwards shows that "a" has left the memory as well as the disk.
  ASSERT_TRUE(rt::block_on(storage->save_command(command("b", kT0))));
  EXPECT_TRUE(fs::exists(storage->commands_path()));
  EXPECT_EQ(rt::block_on(storage->load_commands())->size(), 1u);
}

TEST(LocalStorage, RepeatedIdsLoadAsTheLaterRecord) {
  testing::TempDir tmp;
  // The two records share the id "x". The first has no last_attempt_at at all and the second has
  // it as null, and both forms must be accepted on loading.
  tmp.write("commands.json", R"([
    {"id": "x", "command_type": "one", "lane_id": "l", "payload": {}, "retry_count": 0,
     "created_at": "2023-11-14T22:13:20Z"},
    {"id": "x", "command_type": "two", "lane_id": "l", "payload": {}, "retry_count": 1,
     "created_at": "2023-11-14T22:13:20Z", "last_attempt_at": null}
  ])");
  auto storage = open(tmp.path());
  auto loaded = rt::block_on(storage->load_commands());
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].command_type, "two");
  EXPECT_FALSE((*loaded)[0].last_attempt_at);
}

TEST(LocalStorage, DroppingEarlierCommandsRewritesTheirFileAndKeepsDeadLetters) {
  testing::TempDir tmp;
  {
    // The inner scope ends the first storage before the directory is opened again, as if an
    // earlier run had stopped with two commands pending.
    auto first = open(tmp.path());
    ASSERT_TRUE(rt::block_on(first->save_command(command("a", kT0))));
    ASSERT_TRUE(rt::block_on(first->save_command(command("b", kT0))));
    ASSERT_TRUE(rt::block_on(first->save_dead_letter({"d", "t", "l", "e", 1, kT0})));
  }
  // Created only now, so that the record counted below can come from nothing but the reopening.
  trace::CaptureSink logs;
  auto storage = rt::block_on(LocalStorage::open(tmp.path(), EarlierCommands::drop)).value();
  EXPECT_TRUE(rt::block_on(storage->load_commands())->empty());
  EXPECT_EQ(tmp.read("commands.json"), "[]");
  // Only pending commands are dropped. The dead letter written by the first storage is still
  // there.
  EXPECT_EQ(rt::block_on(storage->load_dead_letters())->size(), 1u);
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].message,
            "Lane storage " + tmp.str() + ": dropped 2 commands left unfinished by an earlier run");

  // Nothing to drop: no file is written and nothing logged.
  testing::TempDir empty;
  ASSERT_TRUE(rt::block_on(LocalStorage::open(empty.path(), EarlierCommands::drop)));
  EXPECT_FALSE(fs::exists(empty / "commands.json"));
  // The same sink is still listening, so a count that stays at one means the second open logged
  // nothing.
  EXPECT_EQ(logs.records().size(), 1u);
}

TEST(LocalStorage, UnreadableFilesAreMovedAsideNotOverwritten) {
  struct Case {
    const char* name;
    const char* file;
    const char* content;
  };
  // The second case is valid JSON whose record lacks created_at. One bad record is enough to have
  // the whole file moved aside, while a missing last_attempt_at is tolerated in the test above.
  const Case cases[] = {
      {"not JSON", "commands.json", "{ not json"},
      {"element without created_at", "commands.json",
       R"([{"id": "x", "command_type": "t", "lane_id": "l", "payload": {}, "retry_count": 0}])"},
      {"dead letters not an array", "dead_letters.json", R"({"command_id": "x"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    tmp.write(c.file, c.content);
    trace::CaptureSink logs;
    auto storage = open(tmp.path());
    ASSERT_TRUE(storage);
    // Opening succeeds in spite of the bad file, and both lists start empty, the one whose file
    // never existed included.
    EXPECT_TRUE(rt::block_on(storage->load_commands())->empty());
    EXPECT_TRUE(rt::block_on(storage->load_dead_letters())->empty());

    // The content survives beside the file, and a warning says where.
    const auto aside = others(tmp.path());
    ASSERT_EQ(aside.size(), 1u);
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
    // rest of the name varies and is not checked.
    EXPECT_EQ(aside[0].rfind(std::string(c.file) + ".malformed-", 0), 0u) << aside[0];
    EXPECT_EQ(tmp.read(aside[0]), c.content);
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].level, trace::Level::Warn);
    EXPECT_NE(logs.records()[0].message.find(aside[0]), std::string::npos) << logs.records()[0].message;

    // The next rewrite starts a fresh file and leaves the copy alone.
    ASSERT_TRUE(rt::block_on(storage->save_command(command("n", kT0))));
    // Both files are written, so whichever of them was malformed in this case gets its fresh
    // version.
    ASSERT_TRUE(rt::block_on(storage->save_dead_letter({"d", "t", "l", "e", 1, kT0})));
    EXPECT_EQ(tmp.read(aside[0]), c.content);
    EXPECT_EQ(others(tmp.path()).size(), 1u);
  }
}

TEST(LocalStorage, DirectoryThatCannotBeCreated) {
  testing::TempDir tmp;
  // A regular file stands where a parent directory is needed, so creating "sub" beneath it fails
  // whatever rights the user has.
  tmp.write("file", "x");
  auto storage = rt::block_on(LocalStorage::open(tmp / "file" / "sub"));
  ASSERT_FALSE(storage);
  EXPECT_EQ(storage.error().kind(), LaneError::Kind::Other);
  EXPECT_EQ(storage.error().message().rfind("Failed to create storage directory: ", 0), 0u)
      << storage.error().message();

  // The system would create the directory named by the text before the NUL.
  auto nul = rt::block_on(LocalStorage::open(tmp / std::string("q\0x", 3)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(),
            "Failed to create storage directory: path must not contain a NUL character: \"" + tmp.str() +
                "/q\\u{0}x\"");
  EXPECT_FALSE(fs::exists(tmp / "q"));
}

TEST(LocalStorage, FailedRewriteKeepsTheMemoryChange) {
  testing::TempDir tmp;
  auto storage = open(tmp.path());
  // A file cannot be renamed onto a directory, so the save gets as far as its last step and fails
  // there.
  fs::create_directory(storage->commands_path());  // the rename target is now a directory
  auto saved = rt::block_on(storage->save_command(command("a", kT0)));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message().rfind("Failed to write commands file: ", 0), 0u)
      << saved.error().message();
  // The command stays in memory although the save reported an error, so a caller must not take the
  // error to mean that nothing changed.
  EXPECT_EQ(rt::block_on(storage->load_commands())->size(), 1u);
  EXPECT_TRUE(others(tmp.path()).empty());  // no temporary left behind
}

TEST(DeadLetterQueue, DropsTheOldestBeyondItsCapacity) {
  DeadLetterQueue dlq(1000);
  // Pushes the ids 0 to 1000, one more than fits. Only "0" is lost, which leaves "1" at the front
  // and "1000" at the back.
  for (int i = 0; i < 1001; ++i) dlq.push({std::to_string(i), "t", "l", "e", 1, kT0});
  const auto list = dlq.list();
  ASSERT_EQ(list.size(), 1000u);
  EXPECT_EQ(list.front().command_id, "1");
  EXPECT_EQ(list.back().command_id, "1000");

  // A capacity of zero behaves like one: pushing "b" displaces "a" instead of leaving the queue
  // empty.
  DeadLetterQueue zero(0);  // keeps the newest one
  zero.push({"a", "t", "l", "e", 1, kT0});
  zero.push({"b", "t", "l", "e", 1, kT0});
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_EQ(zero.list()[0].command_id, "b");

  // Copies share the list.
  DeadLetterQueue copy = zero;
  // The push through the copy displaces "b", and the original sees "c".
  copy.push({"c", "t", "l", "e", 1, kT0});
  EXPECT_EQ(zero.list()[0].command_id, "c");
}

}  // namespace
}  // namespace qavo::lane

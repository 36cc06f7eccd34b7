/*
 * Checks the text forms of CodeError, the conversion of lower-level errors into it, and the lock
 * helpers that go on after a failed writer. The first three tests build errors through the
 * factories or by conversion from IoError, json::Error and Error, and compare display, source and
 * debug texts. The last one lets a writer on another thread throw while it holds the lock, then
 * reads and writes through the same lock.
 */
#include "error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "lock.hpp"

namespace qavo {
namespace {

TEST(CodeError, DisplayTextsOfEveryKind) {
  struct Case {
    CodeError error;
    std::string display;
  };
  // An empty message leaves the prefix with its trailing space, and " x " is not trimmed, hence
  // the two spaces after "Session error:". The last four rows convert from other error types; a
  // plain Error gets no prefix.
  const Case cases[] = {
      {CodeError::config("bad key"), "Config error: bad key"},
      {CodeError::config(""), "Config error: "},
      {CodeError::llm("429"), "LLM error: 429"},
      {CodeError::tool("bash", "timed out"), "Tool error: bash: timed out"},
      {CodeError::tool("bash", ""), "Tool error: bash: "},
      {CodeError::session(" x "), "Session error:  x "},
      {CodeError::security("s"), "Security error: s"},
      {CodeError::context("c"), "Context error: c"},
      {CodeError::mcp("m"), "MCP error: m"},
      {CodeError::queue("q"), "Queue error: q"},
      {IoError::from_errno(ENOENT), "IO error: No such file or directory (os error 2)"},
      {json::Error("missing field `name`", 1, 7),
       "Serialization error: missing field `name` at line 1 column 7"},
      {Error("connection refused"), "connection refused"},
      {Error("connection refused").context("LLM call failed"), "LLM call failed: connection refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.display) << c.error.debug();
}

TEST(CodeError, SourceAndDebugForms) {
  EXPECT_FALSE(CodeError::config("x").source().has_value());
  CodeError io = IoError::from_errno(EACCES);
  EXPECT_EQ(io.kind(), CodeError::Kind::Io);
  EXPECT_EQ(io.source(), "Permission denied (os error 13)");
  EXPECT_EQ(io.to_string(), "IO error: " + *io.source());
  CodeError internal = Error("root").context("outer");
  EXPECT_EQ(internal.source(), "outer: root");

  EXPECT_EQ(CodeError::config("a\"b\n").debug(), R"(Config("a\"b\n"))");
  EXPECT_EQ(CodeError::tool("t", "m").debug(), R"(Tool { tool: "t", message: "m" })");
  EXPECT_EQ(CodeError::queue("q").kind_name(), std::string("Queue"));
}

TEST(CodeError, PropagatesLowerErrorsThroughResult) {
  auto lower = []() -> Expected<int> {
    return std::unexpected(Error("disk full").context("saving session"));
  };
  auto upper = [&]() -> Result<int> {
    auto v = lower();
    // The Error converts to a CodeError of kind Internal here, with its context chain kept in the
    // text.
    if (!v) return std::unexpected(v.error());
    return *v;
  };
  auto r = upper();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CodeError::Kind::Internal);
  EXPECT_EQ(r.error().to_string(), "saving session: disk full");
}

TEST(LockHelpers, GoOnWithTheValueAfterAFailedWriter) {
  RwLock<std::vector<int>> lock(std::vector<int>{1});
  // The exception must be caught inside the thread, since one that leaves a thread function ends
  // the process. Joining first means the reads below cannot race with the writer.
  std::thread([&] {
    try {
      auto guard = write_or_recover(lock);
      guard->push_back(2);
      throw std::runtime_error("writer fails half-way");
    } catch (const std::runtime_error&) {
    }
  }).join();
  // There is no rollback: the 2 pushed before the throw is still there.
  EXPECT_EQ(*read_or_recover(lock), (std::vector<int>{1, 2}));
  write_or_recover(lock)->push_back(3);
  EXPECT_EQ(*read_or_recover(lock), (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace qavo

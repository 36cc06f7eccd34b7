// Opening and resuming sessions: the model override, the resume steps and
// their errors, and the stored workspace checked before it is used.
#include <gtest/gtest.h>

#include "api/agent.hpp"
#include "api_fixture.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/trace/capture.hpp"
#include "support/temp_dir.hpp"

namespace qavo::testing {
namespace {

class Entry : public ::testing::Test {
 protected:
  std::shared_ptr<FakeLlmClient> client = std::make_shared<FakeLlmClient>();
  std::shared_ptr<api::Agent> agent = make_agent(client);
  TempDir ws;
};

TEST_F(Entry, ModelOverrideTable) {
  struct Case {
    const char* model;
    std::string error;  // empty: a session with a client of its own
  };
  const std::vector<Case> cases = {
      {"openai/gpt-4o", ""},
      {"openai/org/model-x", ""},  // the model id keeps its own "/"
      {"gpt-4o", "model format must be 'provider/model' (e.g., 'openai/gpt-4o')"},
      {"openai/nope", "provider 'openai' or model 'nope' not found in config"},
      {"nobody/gpt-4o", "provider 'nobody' or model 'gpt-4o' not found in config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto s = agent->session(ws.str(), api::SessionOptions{}.with_model(c.model));
    if (c.error.empty()) {
      ASSERT_TRUE(s.has_value()) << s.error().to_string();
      EXPECT_NE((*s)->llm_client(), agent->llm_client());
      EXPECT_EQ((*s)->config.llm_client, (*s)->llm_client());
      EXPECT_EQ((*s)->model_name(), c.model);
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().kind(), CodeError::Kind::Internal);
      EXPECT_EQ(s.error().to_string(), c.error);
    }
  }
}

TEST_F(Entry, OverridesWithoutAModelWarnOnceAndShareTheAgentsClient) {
  trace::CaptureSink logs;
  api::SessionOptions o;
  o.thinking_budget = 2048;
  auto s = agent->session(ws.str(), std::move(o));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->llm_client(), agent->llm_client());
  EXPECT_EQ(logs.find("temperature/thinking_budget set without model override — these will be ignored. Use "
                      "with_model() to apply LLM parameter overrides.")
                .size(),
            1u);
}

llm::Message assistant(std::string text) {
  llm::Message m = llm::Message::user(std::move(text));
  m.role = "assistant";
  return m;
}

store::SessionData stored(std::string id, std::string workspace) {
  store::SessionData d;
  d.id = std::move(id);
  d.config.workspace = std::move(workspace);
  d.messages = {llm::Message::user("hello"), assistant("hi")};
  return d;
}

TEST_F(Entry, ResumeRebuildsTheStoredSession) {
  auto store = std::make_shared<store::MemorySessionStore>();
  ASSERT_TRUE(rt::block_on(store->save(stored("s-1", ws.str()))).has_value());
  trace::CaptureSink logs;
  auto s =
      agent->resume_session("s-1", api::SessionOptions{}.with_session_store(store).with_session_id("other"));
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ((*s)->session_id, "s-1");  // the stored id wins over the options'
  EXPECT_EQ((*s)->workspace, ws.path());
  EXPECT_EQ((*s)->session_store, store);
  auto history = (*s)->history_snapshot();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0], llm::Message::user("hello"));
  EXPECT_EQ(history[1], assistant("hi"));
  auto resumed = logs.find("Resuming session");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0].level, trace::Level::Info);
  ASSERT_NE(resumed[0].field("workspace"), nullptr);
  EXPECT_EQ(std::get<std::string>(*resumed[0].field("workspace")), ws.str());
}

class FailingStore final : public store::SessionStore {
 public:
  rt::Task<Expected<void>> save(store::SessionData) const override { co_return Expected<void>{}; }
  rt::Task<Expected<std::optional<store::SessionData>>> load(std::string) const override {
    co_return std::unexpected(Error("disk on fire"));
  }
  rt::Task<Expected<void>> remove(std::string) const override { co_return Expected<void>{}; }
  rt::Task<Expected<std::vector<std::string>>> list() const override { co_return std::vector<std::string>{}; }
  rt::Task<bool> exists(std::string) const override { co_return false; }
  std::string_view backend_name() const override { return "failing"; }
};

TEST_F(Entry, ResumeErrors) {
  auto store = std::make_shared<store::MemorySessionStore>();
  rt::block_on(store->save(stored("gone", (ws / "deleted").string())));
  ws.write("file.txt", "x");
  rt::block_on(store->save(stored("file", ws.str("file.txt"))));
  rt::block_on(store->save(stored("ok", ws.str())));
  struct Case {
    const char* name;
    std::string id;
    api::SessionOptions options;
    std::string error;
    CodeError::Kind kind;
  };
  std::vector<Case> cases;
  cases.push_back({"no store",
                   "ok",
                   {},
                   "Session error: resume_session requires a session_store in SessionOptions",
                   CodeError::Kind::Session});
  cases.push_back({"unknown id", "nope", api::SessionOptions{}.with_session_store(store),
                   "Session error: Session not found: nope", CodeError::Kind::Session});
  cases.push_back({"store fails", "ok",
                   api::SessionOptions{}.with_session_store(std::make_shared<FailingStore>()),
                   "Session error: Failed to load session ok: disk on fire", CodeError::Kind::Session});
  cases.push_back({"workspace gone", "gone", api::SessionOptions{}.with_session_store(store),
                   "Session error: Stored workspace of session gone is not a directory: " + ws.str("deleted"),
                   CodeError::Kind::Session});
  cases.push_back(
      {"workspace is a file", "file", api::SessionOptions{}.with_session_store(store),
       "Session error: Stored workspace of session file is not a directory: " + ws.str("file.txt"),
       CodeError::Kind::Session});
  // The system would see the stored workspace only up to the NUL (the
  // workspace itself, a directory).
  rt::block_on(store->save(stored("nul", ws.str() + std::string("\0/elsewhere", 11))));
  cases.push_back({"workspace with a NUL", "nul", api::SessionOptions{}.with_session_store(store),
                   "Session error: Stored workspace of session nul is not a directory: " + ws.str() +
                       std::string("\0/elsewhere", 11),
                   CodeError::Kind::Session});
  cases.push_back({"model without a slash", "ok",
                   api::SessionOptions{}.with_session_store(store).with_model("x"),
                   "model format must be 'provider/model'", CodeError::Kind::Internal});
  cases.push_back({"unknown model", "ok",
                   api::SessionOptions{}.with_session_store(store).with_model("openai/x"),
                   "provider 'openai' or model 'x' not found", CodeError::Kind::Internal});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = agent->resume_session(c.id, std::move(c.options));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().to_string(), c.error);
    EXPECT_EQ(s.error().kind(), c.kind);
  }
}

// A NUL would cut an id or a path short where it meets the system: two
// sessions "team\0alice" and "team\0bob" would share one file.
TEST_F(Entry, IdsAndWorkspacesWithANulAreRefused) {
  using namespace std::string_literals;
  auto store = std::make_shared<store::MemorySessionStore>();
  rt::block_on(store->save(stored("team\0alice"s, ws.str())));
  struct Case {
    const char* name;
    Result<std::shared_ptr<api::AgentSession>> opened;
    std::string error;
  };
  const Case cases[] = {
      {"workspace", agent->session(ws.str() + "\0x"s),
       R"(Session error: Workspace path must not contain a NUL character: ")" + ws.str() + R"(\u{0}x")"},
      {"session id", agent->session(ws.str(), api::SessionOptions{}.with_session_id("team\0bob"s)),
       R"(Session error: Session id must not contain a NUL character: "team\u{0}bob")"},
      {"resumed id", agent->resume_session("team\0alice"s, api::SessionOptions{}.with_session_store(store)),
       R"(Session error: Session id must not contain a NUL character: "team\u{0}alice")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.opened.has_value());
    EXPECT_EQ(c.opened.error().to_string(), c.error);
    EXPECT_EQ(c.opened.error().kind(), CodeError::Kind::Session);
  }
}

TEST_F(Entry, ResumeOnAWorkerIsAwaitedNotBlocked) {
  auto store = std::make_shared<store::MemorySessionStore>();
  rt::block_on(store->save(stored("s-1", ws.str())));
  auto opts = api::SessionOptions{}.with_session_store(store);
  auto on_worker = [](std::shared_ptr<api::Agent> a, api::SessionOptions o) -> rt::Task<std::string> {
    // The blocking form refuses to wait on a worker; the awaitable one works.
    auto blocked = a->resume_session("s-1", o);
    auto awaited = co_await a->resume_session_async("s-1", o);
    co_return (blocked ? std::string("blocked ran") : blocked.error().to_string()) + " | " +
        (awaited ? (*awaited)->session_id : awaited.error().to_string());
  };
  auto out = rt::block_on(rt::spawn(on_worker(agent, opts)).join());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "Session error: No async runtime available for session resume | s-1");
}

}  // namespace
}  // namespace qavo::testing

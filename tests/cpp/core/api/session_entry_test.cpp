// Opening and resuming sessions: the model override, the resume steps and
// their errors, the stored workspace checked before it is used, what a
// resumed session gets back of the saved one, the store settled before the
// wiring, and opening from a coroutine.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "api/agent.hpp"
#include "api/session_queue.hpp"
#include "api_fixture.hpp"
#include "permissions/permission_policy.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/trace/capture.hpp"
#include "store/file_session_store.hpp"
#include "support/temp_dir.hpp"

namespace qavo::testing {
namespace {
namespace fs = std::filesystem;
using permissions::PermissionDecision;

// Shared set-up. GoogleTest builds a new fixture object for each test, so queued replies and
// workspace files never carry over from one test to the next. The tests drive the agent through
// its public openings and then look at the session, the store or the captured log records.
class Entry : public ::testing::Test {
 protected:
  std::shared_ptr<FakeLlmClient> client = std::make_shared<FakeLlmClient>();
  // Must stay declared after client: members are initialised in declaration order, and this
  // initialiser hands client to make_agent.
  std::shared_ptr<api::Agent> agent = make_agent(client);
  TempDir ws;
};

TEST_F(Entry, ModelOverrideTable) {
  struct Case {
    const char* model;
    std::string error;  // empty: a session with a client of its own
  };
  // The override is split at the first slash. "openai/org/model-x" therefore gives provider
  // "openai" and model "org/model-x", while "gpt-4o" has no provider part and fails on format
  // before any lookup.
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
      // A different pointer from the agent's shows that the override built a new client. The next
      // check ties the session's config to that same client, so the two cannot drift apart.
      EXPECT_NE((*s)->llm_client(), agent->llm_client());
      EXPECT_EQ((*s)->config.llm_client, (*s)->llm_client());
      EXPECT_EQ((*s)->model_name(), c.model);
    } else {
      // Override failures carry the Internal kind, and their text has no "Session error: " prefix,
      // unlike the Session errors the later tests expect.
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().kind(), CodeError::Kind::Internal);
      EXPECT_EQ(s.error().to_string(), c.error);
    }
  }
}

TEST_F(Entry, OverridesWithoutAModelWarnOnceAndShareTheAgentsClient) {
  // The sink has to exist before the opening, because the warning is logged while the session is
  // being opened.
  trace::CaptureSink logs;
  api::SessionOptions o;
  // The field is set without with_model, so the budget has no client of its own to apply to. The
  // session opens all the same and falls back to the agent's client.
  o.thinking_budget = 2048;
  auto s = agent->session(ws.str(), std::move(o));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->llm_client(), agent->llm_client());
  EXPECT_EQ(logs.find("temperature/thinking_budget set without model override — these will be ignored. Use "
                      "with_model() to apply LLM parameter overrides.")
                .size(),
            1u);
}

// Starts from user() and changes just the role, so the content has the same shape as a user
// message. Two calls with equal text compare equal, which the history check relies on.
llm::Message assistant(std::string text) {
  llm::Message m = llm::Message::user(std::move(text));
  m.role = "assistant";
  return m;
}

// Builds a small record: id, workspace and a two-message conversation, with the rest left at its
// defaults. The workspace is not created or checked here, so callers can store paths that are
// missing, are files or contain a NUL.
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
  // Created after the save, so the records it captures come from the resume and the checks after
  // it.
  trace::CaptureSink logs;
  auto s =
      agent->resume_session("s-1", api::SessionOptions{}.with_session_store(store).with_session_id("other"));
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ((*s)->session_id, "s-1");  // the stored id wins over the options'
  EXPECT_EQ((*s)->workspace, ws.path());
  // Pointer equality: the resumed session keeps the very store it was loaded from, so its later
  // saves go back to the same place.
  EXPECT_EQ((*s)->session_store, store);
  auto history = (*s)->history().snapshot();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0], llm::Message::user("hello"));
  EXPECT_EQ(history[1], assistant("hi"));
  auto resumed = logs.find("Resuming session");
  // Asserted rather than expected, since the lines below index element 0. The null check on the
  // field guards the dereference in the same way.
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0].level, trace::Level::Info);
  ASSERT_NE(resumed[0].field("workspace"), nullptr);
  EXPECT_EQ(std::get<std::string>(*resumed[0].field("workspace")), ws.str());
}

// A store in which load is the one operation that fails. A resume error seen with it must
// therefore come from reading the record, and it has to be told apart from a record that is merely
// absent.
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
  // Three records that differ in their workspace: "gone" names a directory that was never created,
  // "file" names a regular file, and "ok" names a real directory. Cases that use "ok" thus fail
  // for a reason other than the workspace.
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
  // The id "ok" is stored, but these options name no store, so the resume stops before it has
  // anywhere to look.
  cases.push_back({"no store",
                   "ok",
                   {},
                   "Session error: resume_session requires a session_store in SessionOptions",
                   CodeError::Kind::Session});
  cases.push_back({"unknown id", "nope", api::SessionOptions{}.with_session_store(store),
                   "Session error: Session not found: nope", CodeError::Kind::Session});
  // A failed load keeps the store's own text after the session id. It must not be reported as
  // "Session not found", which would suggest that the record does not exist.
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
  // The length 11 counts the NUL and the ten characters of "/elsewhere". Without it the string
  // constructor would stop at the NUL and add nothing. The message repeats the stored path in
  // full, NUL included, so the comparison covers the part behind it as well.
  cases.push_back({"workspace with a NUL", "nul", api::SessionOptions{}.with_session_store(store),
                   "Session error: Stored workspace of session nul is not a directory: " + ws.str() +
                       std::string("\0/elsewhere", 11),
                   CodeError::Kind::Session});
  // The record and its workspace are good here, so the model override is what fails. The kind is
  // Internal, as for a new session, but the resume wording is shorter than the one session()
  // gives.
  cases.push_back({"model without a slash", "ok",
                   api::SessionOptions{}.with_session_store(store).with_model("x"),
                   "model format must be 'provider/model'", CodeError::Kind::Internal});
  cases.push_back({"unknown model", "ok",
                   api::SessionOptions{}.with_session_store(store).with_model("openai/x"),
                   "provider 'openai' or model 'x' not found", CodeError::Kind::Internal});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The options are moved out of the case, which is why the loop takes a non-const reference.
    // Each case is used once.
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
  // Stored under the full id so that the resume below cannot fail merely because the record is
  // unknown. The s suffix keeps the characters after the NUL; a plain literal would be cut to
  // "team".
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
  // The lambda captures nothing and takes its inputs by value. Coroutine parameters are copied
  // into the coroutine's frame, so they stay valid across each suspension.
  auto on_worker = [](std::shared_ptr<api::Agent> a, api::SessionOptions o) -> rt::Task<std::string> {
    // The blocking form refuses to wait on a worker; the awaitable one works.
    auto blocked = a->resume_session("s-1", o);
    auto awaited = co_await a->resume_session_async("s-1", o);
    // Both outcomes go into one string, so a single comparison on the test thread shows that the
    // blocking call failed and the awaited one succeeded with the same id and options.
    co_return (blocked ? std::string("blocked ran") : blocked.error().to_string()) + " | " +
        (awaited ? (*awaited)->session_id : awaited.error().to_string());
  };
  // spawn moves the coroutine onto a runtime worker, and the test thread waits for its join.
  // Passing the coroutine straight to block_on would not test the worker case.
  auto out = rt::block_on(rt::spawn(on_worker(agent, opts)).join());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "Session error: No async runtime available for session resume | s-1");
}

// A checker of another kind than the policy, which no record can hold.
class AllowReads final : public permissions::PermissionChecker {
 public:
  // Decides by tool name alone and ignores the arguments: "read" is allowed and every other tool
  // is denied.
  PermissionDecision check(std::string_view tool, const json::Value&) const override {
    return tool == "read" ? PermissionDecision::Allow : PermissionDecision::Deny;
  }
};

// A resumed session is the one that was saved, but its rights are the
// caller's: the record's permission policy (which whoever can write the file
// can rewrite) is not installed again, and its next save keeps what it spent before.
TEST_F(Entry, ResumeTakesTheCallersRulesAndGivesBackTheTotals) {
  auto store = std::make_shared<store::MemorySessionStore>();
  ws.write("notes.txt", "alpha\n");
  // Allows by default and denies "write", so the read and write checks below give different
  // answers and show that this policy is really in force.
  auto policy = std::make_shared<permissions::PermissionPolicy>(
      permissions::PermissionPolicy().with_default_decision(PermissionDecision::Allow).deny("write"));
  auto first = agent->session(
      ws.str(),
      api::SessionOptions{}.with_session_store(store).with_session_id("s-9").with_permission_checker(policy));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  client->push(reply_step(text_reply("one", usage_of(10, 5, 15))));
  ASSERT_TRUE(rt::block_on((*first)->send("hi")).has_value());
  ASSERT_TRUE(rt::block_on((*first)->save()).has_value());
  // The load yields an expected around an optional, hence the two steps of dereferencing. The
  // policy is copied out because the loaded temporary is gone at the end of the statement.
  auto stored_policy = (*rt::block_on(store->load("s-9")))->config.permission_policy;
  ASSERT_TRUE(stored_policy.has_value());
  // Compared as JSON text. This establishes that the record does hold the policy, without which
  // the null checker in the next step would prove nothing.
  EXPECT_EQ(json::dump(*stored_policy), json::dump(*policy));

  // No checker in the options means no checker in the session, although the record was just shown
  // to carry a policy.
  auto unruled = agent->resume_session("s-9", api::SessionOptions{}.with_session_store(store));
  ASSERT_TRUE(unruled.has_value()) << unruled.error().to_string();
  EXPECT_EQ((*unruled)->config.permission_checker, nullptr);

  auto resumed = agent->resume_session(
      "s-9", api::SessionOptions{}.with_session_store(store).with_permission_checker(policy));
  ASSERT_TRUE(resumed.has_value()) << resumed.error().to_string();
  const auto& checker = (*resumed)->config.permission_checker;
  ASSERT_NE(checker, nullptr);
  EXPECT_EQ(checker->check("read", {{"file_path", "notes.txt"}}), PermissionDecision::Allow);
  EXPECT_EQ(checker->check("write", {{"file_path", "notes.txt"}}), PermissionDecision::Deny);

  // The model's read runs, and the second run's usage adds to the first's.
  client->push(reply_step(tool_reply({{"c1", "read", {{"file_path", "notes.txt"}}}}, usage_of(20, 10, 30))));
  // One send consumes both replies: the first asks for the read tool, and the second ends the run
  // after the tool result has been returned to the model.
  client->push(reply_step(text_reply("two", usage_of(30, 15, 45))));
  auto second = rt::block_on((*resumed)->send("read it"));
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  // The run ends with the tool result followed by the final text, so the result is the last
  // message but one. With fewer than two messages the unsigned index would wrap and at() would
  // throw instead of reading out of bounds.
  const auto& result = second->messages.at(second->messages.size() - 2);
  ASSERT_EQ(result.content.size(), 1u);
  const auto* block = result.content[0].get<llm::ContentBlock::ToolResult>();
  ASSERT_NE(block, nullptr);
  // is_error is optional, and an absent flag counts as success.
  EXPECT_FALSE(block->is_error.value_or(false)) << json::dump(result);
  ASSERT_TRUE(rt::block_on((*resumed)->save()).has_value());
  auto record = **rt::block_on(store->load("s-9"));
  // The totals span both sessions: input 10 + 20 + 30 = 60, output 5 + 10 + 15 = 30, together 90.
  // Had the resume started from zero, the record would hold 50, 25 and 75.
  EXPECT_EQ(record.total_usage, usage_of(60, 30, 90));
  // 60 input tokens at 1000 and 30 output tokens at 2000 per million come to 120000 / 1e6 = 0.12.
  EXPECT_DOUBLE_EQ(record.total_cost, (60 * 1000.0 + 30 * 2000.0) / 1e6);
  // One record per model call: one from the first session and two from the resumed one. The 15
  // tokens at index 0 show that the saved records come before the new ones.
  ASSERT_EQ(record.cost_records.size(), 3u);
  EXPECT_EQ(record.cost_records[0].total_tokens, 15u);

  // A checker in the options stands, whatever the record holds.
  auto own = std::make_shared<AllowReads>();
  auto overridden = agent->resume_session(
      "s-9", api::SessionOptions{}.with_session_store(store).with_permission_checker(own));
  ASSERT_TRUE(overridden.has_value());
  EXPECT_EQ((*overridden)->config.permission_checker, own);
}

// A record whose workspace is not the one the caller names is refused,
// whichever way either is spelt; one that resolves to it is resumed.
TEST_F(Entry, ResumeRefusesARecordOfAnotherWorkspace) {
  auto store = std::make_shared<store::MemorySessionStore>();
  // The directory must exist. Otherwise "moved" would be refused as not a directory, before the
  // mismatch of workspaces could show.
  ws.mkdir("inner");
  ASSERT_TRUE(rt::block_on(store->save(stored("moved", (ws.path() / "inner").string()))).has_value());
  ASSERT_TRUE(rt::block_on(store->save(stored("here", ws.str() + "/inner/../"))).has_value());
  auto options = api::SessionOptions{}.with_session_store(store);
  // Naming a workspace in the options is what turns the comparison on. The earlier resumes leave
  // it unset and take the record's workspace as it is.
  options.workspace = ws.str();
  auto refused = agent->resume_session("moved", options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            fmt::format("Session error: Stored workspace of session moved is {}/inner, not the options' "
                        "workspace {}: refusing to resume it on another workspace",
                        ws.str(), ws.str()));
  // The stored spelling "<ws>/inner/../" differs from the options' text but resolves to the same
  // directory. The session ends up with the plain path, not the stored spelling.
  auto resumed = agent->resume_session("here", options);
  ASSERT_TRUE(resumed.has_value()) << resumed.error().to_string();
  EXPECT_EQ((*resumed)->workspace, ws.path());
}

// A new session under an id the store holds would start empty and replace
// the stored record at its first save: the opening refuses it, a file that
// cannot be read included.
TEST_F(Entry, AStoredIdIsResumedNotOpenedAgain) {
  auto memory = std::make_shared<store::MemorySessionStore>();
  ASSERT_TRUE(rt::block_on(memory->save(stored("taken", ws.str()))).has_value());
  TempDir dirs;
  auto files = rt::block_on(store::FileSessionStore::create(dirs / "sessions"));
  ASSERT_TRUE(files.has_value());
  // The file name is the id plus ".json", so the id "damaged" meets this file. Its content does
  // not parse, yet the id must count as taken.
  dirs.write("sessions/damaged.json", "{ not json");
  struct Case {
    const char* name;
    std::shared_ptr<store::SessionStore> store;
    std::string id;
  } cases[] = {{"a stored record", memory, "taken"}, {"a file that cannot be read", *files, "damaged"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s =
        agent->session(ws.str(), api::SessionOptions{}.with_session_store(c.store).with_session_id(c.id));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind(), CodeError::Kind::Session);
    EXPECT_EQ(s.error().to_string(),
              "Session error: Session " + c.id +
                  " is already stored: continue it with resume_session, or choose another "
                  "session_id");
  }
  // The refusals must leave the stored data alone: the record still has its two messages and the
  // damaged file keeps its exact text.
  EXPECT_EQ((*rt::block_on(memory->load("taken")))->messages.size(), 2u);
  EXPECT_EQ(dirs.read("sessions/damaged.json"), "{ not json");
  // The counterpart: the same store with an unused id opens, so the refusals above were due to the
  // id and not to the store.
  EXPECT_TRUE(
      agent->session(ws.str(), api::SessionOptions{}.with_session_store(memory).with_session_id("new"))
          .has_value());
}

// A record that turns unreadable under a live session is kept aside by its
// next save, not replaced.
TEST_F(Entry, ASaveOverAnUnreadableRecordSetsItAside) {
  TempDir dirs;
  auto s = agent->session(ws.str(),
                          api::SessionOptions{}.with_file_session_store(dirs.str()).with_session_id("s"));
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  // Written after the opening on purpose. Had the file been there before, the opening would have
  // been refused because the id is already stored.
  dirs.write("s.json", "{ damaged");
  trace::CaptureSink logs;
  ASSERT_TRUE(rt::block_on((*s)->save()).has_value());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dirs.path()))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order. After sorting, "s.json" comes first because it is a
  // prefix of the other name.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "s.json");
  EXPECT_TRUE(names[1].starts_with("s.json.") && names[1].ends_with(".unreadable")) << names[1];
  EXPECT_EQ(dirs.read(names[1]), "{ damaged");
  // The new s.json must be a readable record. The check after it covers both a failed load and a
  // load that finds nothing.
  auto reloaded = rt::block_on((*s)->session_store->load("s"));
  ASSERT_TRUE(reloaded && *reloaded) << (reloaded ? "none" : reloaded.error().to_string());
  // The file set aside must not appear as a session of its own: its name ends in ".unreadable", so
  // the list still holds just "s".
  EXPECT_EQ(*rt::block_on((*s)->session_store->list()), std::vector<std::string>{"s"});
  std::vector<std::string> warnings;
  for (const auto& r : logs.records())
    if (r.level == trace::Level::Warn) warnings.push_back(r.message);
  ASSERT_EQ(warnings.size(), 1u);
  // Only the two ends of the warning are compared, since the middle carries the reason for the
  // read failure. The end must give the full path of the file that was kept.
  EXPECT_TRUE(warnings[0].starts_with("Session s: the stored record could not be read (")) << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with("kept as " + dirs.str(names[1]))) << warnings[0];
}

// A file store that cannot be made fails the opening, instead of a session
// whose every save reports success and keeps nothing.
TEST_F(Entry, AFileStoreThatCannotBeMadeFailsTheOpening) {
  TempDir dirs;
  // A regular file stands where a parent directory would be needed, so "file/sessions" cannot be
  // created.
  dirs.write("file");
  const std::string under_a_file = dirs.str("file/sessions");
  // A copy of the configuration goes to a second agent. The fixture's own agent keeps its
  // settings, and the cases that go through options are not affected by sessions_dir.
  CodeConfig cfg = agent->code_config();
  cfg.sessions_dir = under_a_file;
  api::Agent configured(client, cfg, agent->config());
  // The common part of the three messages. The system's reason may follow it, which is why the
  // loop compares prefixes.
  const std::string made = "Failed to create session directory: " + under_a_file;
  struct Case {
    const char* name;
    // Holds the opening as a callable, so that it runs inside the loop under its own trace. The
    // lambdas capture by reference, which works because the locals they use outlive the loop.
    std::function<Result<std::shared_ptr<api::AgentSession>>()> open;
    std::string prefix;
  } cases[] = {
      {"options, new session",
       [&] { return agent->session(ws.str(), api::SessionOptions{}.with_file_session_store(under_a_file)); },
       "Session error: Failed to create file session store: " + made},
      {"options, resume",
       [&] {
         // No session "x" was ever stored, but the error must be about making the store, which
         // comes before any lookup.
         return agent->resume_session("x", api::SessionOptions{}.with_file_session_store(under_a_file));
       },
       "Session error: Failed to create file session store: " + made},
      {"configured sessions directory", [&] { return configured.session(ws.str()); },
       "Session error: Failed to create session store from sessions_dir: " + made},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = c.open();
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().to_string().starts_with(c.prefix)) << s.error().to_string();
  }
}

// Which openings may wait (the binding then keeps Ctrl-C able to end the
// wait): only those that make or ask a store, connect, or load directories.
TEST_F(Entry, WhatAnOpeningMayWaitOn) {
  using api::SessionOptions;
  auto store = std::make_shared<store::MemorySessionStore>();
  CodeConfig cfg = agent->code_config();
  cfg.sessions_dir = ws.str("sessions");
  api::Agent with_sessions_dir(client, cfg, agent->config());
  struct Case {
    const char* name;
    // A reference, because one row asks a differently configured agent. The same empty options
    // give false on the fixture's agent and true on the one with a sessions directory.
    const api::Agent& agent;
    SessionOptions options;
    bool waits;
  } cases[] = {
      {"defaults", *agent, SessionOptions{}, false},
      {"permissive, model", *agent, SessionOptions{}.with_permissive_policy().with_model("x/y"), false},
      {"a given store", *agent, SessionOptions{}.with_session_store(store), false},
      {"a given store and id", *agent, SessionOptions{}.with_session_store(store).with_session_id("s"), true},
      {"a file store the builder made", *agent, SessionOptions{}.with_file_session_store(ws.str("s")), false},
      {"configured sessions directory", with_sessions_dir, SessionOptions{}, true},
      {"a lane queue", *agent, SessionOptions{}.with_queue_config({}), true},
      {"agent files", *agent, SessionOptions{}.with_agent_dir(ws.str()), true},
      {"skills the builder loaded", *agent, SessionOptions{}.with_skills_from_dir(ws.str()), false},
  };
  // The rows work in pairs. A given store alone needs no waiting, but with an id it has to be
  // asked whether that id is taken. Likewise with_agent_dir leaves its directory for the opening
  // to load, while with_skills_from_dir has already done its loading in the builder.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.agent.opening_may_wait(c.options), c.waits);
  }
  // What the builders leave to the opening.
  SessionOptions file_store, memory, skills;
  // The fields are set directly, bypassing the builders. The path is the one used in the file
  // store row above, yet the answer changes from false to true, because here the store still has
  // to be made.
  file_store.file_session_store_dir = ws.str("s");
  memory.file_memory_dir = ws.str("memory");
  skills.skill_dirs = {ws.str()};
  for (const SessionOptions* o : {&file_store, &memory, &skills}) EXPECT_TRUE(agent->opening_may_wait(*o));
}

// What the orchestrator's coroutines do: open, save and resume from a
// runtime worker, with the queue, the file memory and the store a plain
// thread gets. The blocking form refuses to wait there.
TEST_F(Entry, OpenedFromACoroutineLikeFromAThread) {
  TempDir dirs;
  // Carries what the worker saw back to the test thread. Assertions such as ASSERT_TRUE contain a
  // plain return, which a coroutine may not use, so the checks are made after the join.
  struct Seen {
    std::string blocked;
    bool queue = false, memory = false;
    std::string store;
    bool saved = false;
    std::string resumed;
  };
  auto on_worker = [](std::shared_ptr<api::Agent> a, std::string ws, std::string dirs) -> rt::Task<Seen> {
    Seen seen;
    // These default options have nothing to wait for, as the table in the previous test shows, and
    // the blocking form is still refused on a worker.
    auto blocked = a->session(ws);
    seen.blocked = blocked ? "opened" : blocked.error().to_string();
    // The builder cannot wait on a worker either: the opening makes the store.
    auto o = api::SessionOptions{}
                 .with_queue_config({})
                 .with_file_session_store(dirs + "/sessions")
                 .with_session_id("w-1");
    o.file_memory_dir = dirs + "/memory";
    auto s = co_await a->session_async(ws, std::move(o));
    // An early return leaves the later fields at their defaults (false or empty), so a failed
    // opening shows up as failed expectations below.
    if (!s) co_return seen;
    seen.queue = (*s)->queue().lane_queue() != nullptr;
    seen.memory = (*s)->memory != nullptr;
    seen.store = (*s)->session_store ? std::string((*s)->session_store->backend_name()) : "none";
    // The save must finish before the resume, which looks for the record on disk.
    seen.saved = (co_await (*s)->save()).has_value();
    // These options share nothing with the first session but the directory, so finding "w-1"
    // proves that the record went through the file.
    auto resumed = co_await a->resume_session_async(
        "w-1", api::SessionOptions{}.with_file_session_store(dirs + "/sessions"));
    seen.resumed = resumed ? (*resumed)->session_id : resumed.error().to_string();
    co_return seen;
  };
  auto seen = rt::block_on(rt::spawn(on_worker(agent, ws.str(), dirs.str())).join());
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->blocked,
            "Session error: No async runtime available for opening a session on a runtime worker: await "
            "session_async");
  EXPECT_TRUE(seen->queue);
  EXPECT_TRUE(seen->memory);
  EXPECT_EQ(seen->store, "file");
  EXPECT_TRUE(seen->saved);
  EXPECT_EQ(seen->resumed, "w-1");
  // Confirms on disk that the save reached the directory named in the options, under the id plus
  // ".json".
  EXPECT_TRUE(fs::exists(dirs / "sessions" / "w-1.json"));
}

}  // namespace
}  // namespace qavo::testing

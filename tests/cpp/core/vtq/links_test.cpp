// Each link against the scripted supervisor: the success path, the failure
// texts, the time limits, concurrent requests answered out of order, and a
// supervisor that goes away. No process is left behind.
#include <gtest/gtest.h>

#include <signal.h>

#include <regex>
#include <string>
#include <thread>

#include "harness.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/trace/capture.hpp"
#include "vtq/client.hpp"
#include "vtq/event_bound.hpp"
#include "vtq/http_transport.hpp"
#include "vtq/stdio_transport.hpp"
#include "vtq/websocket_transport.hpp"

namespace qavo::vtq {
namespace {

using testing::Harness;
using testing::kFast;

// The usual limits unless a test times a wait out: a child-process link's
// first reply waits for the harness's interpreter to start, and a loaded
// machine (or a sanitized build) can hold that past the short limits.
std::shared_ptr<VtqClient> connect(const Harness& h, std::optional<AuthConfig> auth = std::nullopt,
                                   LinkLimits limits = {}) {
  // A failed connect is recorded as a test failure and comes back as null, because a fatal ASSERT
  // cannot be used in a function that returns a value. Callers therefore check the pointer before
  // they use it.
  auto client = rt::block_on(VtqClient::make(h.settings(std::move(auth)), limits));
  if (!client) {
    ADD_FAILURE() << client.error().text();
    return nullptr;
  }
  return *client;
}

// Runs the call to its end on the test's thread, so the borrowed client only has to outlive this
// one statement. The payload defaults to an empty object, not to null.
VtqResult<Decision> send(const VtqClient& c, EventType kind, json::Value payload = json::Value::object()) {
  return rt::block_on(c.send_event(kind, std::move(payload)));
}

// A payload that is sent uncut and nearly fills an event message.
json::Value near_the_event_bound() {
  // Three parts of a quarter each fill three quarters of the bound; the last quarter leaves room
  // for the JSON around them, so the payload stays under the limit.
  const std::string part(kMaxEventBytes / 4, 'x');
  return json::Value{{"blob", json::Value::array({part, part, part})}};
}

// Success gives the fixed text "no error", so a test can compare one string whatever the outcome.
// The send loop in the stuck-child test relies on exactly this text to go on.
std::string error_text(const VtqResult<Decision>& r) { return r ? "no error" : r.error().text(); }

AuthConfig bearer(std::string token) {
  return AuthConfig{AuthMethod{AuthMethod::BearerToken{std::move(token)}}};
}
AuthConfig api_key(std::string key) { return AuthConfig{AuthMethod{AuthMethod::ApiKey{std::move(key)}}}; }

// Nothing needs to listen at either address: the expected text is about the missing capability,
// where an attempted connection would give a connection error instead.
TEST(VtqClientSettings, UnavailableLinksFailWithoutConnecting) {
  auto grpc = rt::block_on(VtqClient::make(Transport{Transport::Grpc{"127.0.0.1:1", std::nullopt}}));
  ASSERT_FALSE(grpc);
  EXPECT_EQ(grpc.error().text(), "Capability not supported: gRPC transport not yet implemented");
  auto unix_socket = rt::block_on(VtqClient::make(Transport{Transport::UnixSocket{"/tmp/none"}}));
  ASSERT_FALSE(unix_socket);
  EXPECT_EQ(unix_socket.error().text(),
            "Capability not supported: Unix socket transport not yet implemented");
}

// The parameter is the link's name as Harness takes it, so each test body runs unchanged over the
// four kinds listed in the instantiation below.
class EveryLink : public ::testing::TestWithParam<const char*> {};

TEST_P(EveryLink, HandshakeRequestAndNotificationCarryTheClientsIds) {
  Harness h(GetParam(), R"({"events":{"pre_action":{"decision":"block","reason":"no rm"}}})");
  auto client = connect(h);
  ASSERT_TRUE(client);
  auto hello = rt::block_on(client->handshake());
  ASSERT_TRUE(hello) << hello.error().text();
  EXPECT_EQ(hello->harness_info.name, "test-harness");

  // The pre_action is awaited and gets the scripted block. The heartbeat after it has no scripted
  // answer, and its call must still succeed with Allow.
  auto blocked = send(*client, EventType::PreAction, json::Value{{"tool", "bash"}});
  ASSERT_TRUE(blocked) << blocked.error().text();
  EXPECT_EQ(log_text(*blocked), R"(Block { reason: "no rm", metadata: None })");
  auto noted = send(*client, EventType::Heartbeat);
  ASSERT_TRUE(noted) << noted.error().text();
  EXPECT_TRUE(std::holds_alternative<Decision::Allow>(noted->kind));

  // The heartbeat goes out without an id, so its call returning does not prove that the harness
  // has read it. Waiting for the full count first keeps messages() from being read too early; it
  // then gives three entries, without the connection's opening.
  h.received_at_least(std::string(GetParam()).starts_with("ws") ? 4 : 3);  // ws: the connection's opening too
  auto got = h.messages();
  ASSERT_EQ(got.size(), 3u);
  const auto& shake = got[0];
  EXPECT_EQ(shake["method"], "vtq/handshake");
  EXPECT_EQ(shake["params"]["session_id"], client->session_id());
  EXPECT_EQ(shake["params"]["agent_id"], client->agent_id());
  EXPECT_NE(client->session_id(), client->agent_id());
  // The fraction may be absent or have 3, 6 or 9 digits, and the offset is written out. For
  // example 12:00:00.123+00:00 matches, while 12:00:00.12+00:00 and 12:00:00Z do not.
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  // Index 0 was the handshake; 1 is the pre_action and 2 the heartbeat, in the order they were
  // sent.
  for (int i : {1, 2}) {
    const auto& m = got[i];
    EXPECT_EQ(m["method"], "vtq/event");
    EXPECT_EQ(m.contains("id"), i == 1) << "requests only for the awaited kinds";
    EXPECT_EQ(m["params"]["session_id"], client->session_id());
    EXPECT_EQ(m["params"]["agent_id"], client->agent_id());
    EXPECT_EQ(m["params"]["depth"], 0);
    // Metadata that is not set is left out of the message altogether, not sent as null.
    EXPECT_FALSE(m["params"].contains("metadata"));
    EXPECT_TRUE(std::regex_match(m["params"]["timestamp"].get<std::string>(), stamp))
        << m["params"]["timestamp"];
  }
  EXPECT_EQ(got[1]["params"]["event_type"], "pre_action");
  EXPECT_EQ(got[2]["params"]["event_type"], "heartbeat");
  EXPECT_TRUE(rt::block_on(client->transport().close()));
}

TEST_P(EveryLink, ErrorObjectsAndUnreadableResultsFailTheCall) {
  // The pre_action list is used up one entry per event, so the three sends below meet an error
  // object, a reply without a result and a result of the wrong type, in that order. The
  // handshake's scripted result lacks harness_info.
  Harness h(GetParam(),
            R"({"handshake":{"result":{"protocol_version":"2.0"}},)"
            R"("events":{"pre_action":[{"error":{"code":-32000,"message":"denied"}},{"omit_result":true},)"
            R"({"result":"allow"}]}})");
  auto client = connect(h);
  ASSERT_TRUE(client);
  auto hello = rt::block_on(client->handshake());
  ASSERT_FALSE(hello);
  EXPECT_EQ(hello.error().text(), "Serialization error: missing field `harness_info`");
  EXPECT_EQ(error_text(send(*client, EventType::PreAction)), "Protocol error: Event failed: denied");
  EXPECT_EQ(error_text(send(*client, EventType::PreAction)), "Protocol error: Missing result");
  // A decision has to be an object that carries its own tag; the bare string "allow" is refused
  // and not read as permission.
  EXPECT_EQ(error_text(send(*client, EventType::PreAction)),
            "Serialization error: invalid type: string \"allow\", expected internally tagged enum Decision");
}

// One bound on every link: an answer under it is read whole, however large
// (9 MiB passed one link's own line limit once); one over it fails its own
// request at once, saying so, and the link goes on.
TEST_P(EveryLink, AnswersAreBoundByTheOneMessageLimit) {
  LinkLimits limits;
  limits.reply = std::chrono::minutes(10);  // a wait for the limit would show as a hang
  {
    // 9 << 20 is 9437184 bytes of padding, read here under the default message limit. The block
    // ends this harness and client before the second pair starts.
    Harness h(GetParam(), R"({"events":{"pre_action":{"decision":"block","reason":"big","padding":)" +
                              std::to_string(9 << 20) + "}}}");
    auto client = connect(h, std::nullopt, limits);
    ASSERT_TRUE(client);
    auto read_whole = send(*client, EventType::PreAction);
    ASSERT_TRUE(read_whole) << read_whole.error().text();
    EXPECT_EQ(std::get<Decision::Block>(read_whole->kind).reason, "big");
  }
  // Two answers in turn: the first carries 100000 bytes of padding, above the 65536 set below, and
  // the second is small and shows whether the link still works.
  Harness h(GetParam(), R"({"events":{"pre_action":[)"
                        R"({"decision":"block","reason":"over","padding":100000},)"
                        R"({"decision":"block","reason":"after"}]}})");
  // Only the second client gets this lower limit. The ten-minute reply limit stays in force, so
  // the error expected next can only come from the size check and not from a wait that ran out.
  limits.message = 64 * 1024;
  auto client = connect(h, std::nullopt, limits);
  ASSERT_TRUE(client);
  EXPECT_EQ(error_text(send(*client, EventType::PreAction)),
            "Transport error: VTQ message longer than 65536 bytes");
  auto after = send(*client, EventType::PreAction);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(std::get<Decision::Block>(after->kind).reason, "after");
  // An answer that is too long costs its own request only; the link must not count as lost for it.
  EXPECT_FALSE(client->transport().lost());
}

INSTANTIATE_TEST_SUITE_P(Links, EveryLink, ::testing::Values("stdio", "http", "ws", "wss"));

// Two requests at once, answered newest first, each get their own answer;
// messages that answer nothing are dropped on the way.
rt::Task<std::pair<VtqResult<Decision>, VtqResult<Decision>>> two_at_once(std::shared_ptr<VtqClient> c) {
  // Both calls are spawned before either is joined, which is what puts two requests on the link
  // together. Joining the first before spawning the second would leave the harness, told to
  // reverse two answers, with only one. The coroutine holds its own pointer to the client, so the
  // client outlives both tasks.
  auto first = rt::spawn(c->send_event(EventType::PreAction, json::Value{{"tag", "one"}}));
  auto second = rt::spawn(c->send_event(EventType::PreAction, json::Value{{"tag", "two"}}));
  auto a = co_await first.join();
  auto b = co_await second.join();
  std::pair both{std::move(*a), std::move(*b)};
  co_return both;
}

// Covers the links on which several requests share one stream and answers must be matched by id.
// Plain http is left out, since there an answer comes back on its request's own exchange.
class MatchedLinks : public ::testing::TestWithParam<const char*> {};

TEST_P(MatchedLinks, RepliesAreMatchedByIdInAnyOrder) {
  // With echo the block's reason is the tag of the request it answers, so a mix-up would show as
  // "two" in the first result. The texts sent before an answer are one line that is not JSON and
  // one JSON object without an id, and neither may end a wait or the link.
  Harness h(GetParam(),
            R"({"reverse":2,"events":{"pre_action":{"echo":true,"unknown_id":true,"binary_first":true,)"
            R"("before":["log line from the harness","{\"jsonrpc\":\"2.0\"}"]}}})");
  auto client = connect(h);
  ASSERT_TRUE(client);
  auto [a, b] = rt::block_on(two_at_once(client));
  ASSERT_TRUE(a && b) << error_text(a) << " / " << error_text(b);
  EXPECT_EQ(std::get<Decision::Block>(a->kind).reason, "one");
  EXPECT_EQ(std::get<Decision::Block>(b->kind).reason, "two");
}

TEST_P(MatchedLinks, ASilentSupervisorTimesOutAndLeavesNoEntryBehind) {
  // One entry per request below: the given-up one and the first timed-out one get silence, the
  // next gets its answer after 1500 ms, which is 500 ms past the 1000 ms reply limit, and the last
  // is answered at once.
  Harness h(GetParam(),
            R"({"events":{"pre_action":[{"silent":true},{"silent":true},{"delay_ms":1500},{}]}})");
  // pending() is asked of the concrete transports, so the link is built here and not through
  // connect(). The function keeps its own copy of the pointer and can still be called after the
  // client has taken the link.
  std::shared_ptr<const TransportLayer> link;
  std::function<std::size_t()> pending;
  if (std::string(GetParam()).starts_with("ws")) {
    auto ws = rt::block_on(WebSocketTransport::connect(h.url(), std::nullopt, kFast));
    ASSERT_TRUE(ws) << ws.error().text();
    pending = [l = *ws] { return l->pending(); };
    link = *ws;
  } else {
    auto settings = std::get<Transport::Stdio>(h.settings().kind);
    auto child = rt::block_on(StdioTransport::spawn(settings.program, settings.args, kFast));
    ASSERT_TRUE(child) << child.error().text();
    pending = [l = *child] { return l->pending(); };
    link = *child;
  }
  // A wait its caller gives up on leaves no entry either.
  auto given_up = rt::block_on(
      rt::timeout(std::chrono::milliseconds(100),
                  link->send_request(VtqRequest::make("vtq/event", {{"event_type", "pre_action"}}))));
  // The outer timeout of 100 ms expires long before the link's own reply limit, so the entry has
  // to go when the waiting task is dropped, not when its own timer runs out.
  EXPECT_FALSE(given_up);
  EXPECT_EQ(pending(), 0u);
  VtqClient client(link, kFast);
  EXPECT_EQ(error_text(send(client, EventType::PreAction)), "Timeout after 1000ms");
  // The late answer to the second arrives while the third waits: dropped.
  EXPECT_EQ(error_text(send(client, EventType::PreAction)), "Timeout after 1000ms");
  EXPECT_EQ(pending(), 0u);
  // The fourth scripted entry answers this call, which shows that neither the abandoned waits nor
  // the late answer have upset the matching.
  EXPECT_TRUE(send(client, EventType::PreAction)) << "the link goes on working";
  EXPECT_EQ(pending(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Links, MatchedLinks, ::testing::Values("stdio", "ws", "wss"));

TEST(StdioLink, LinesItCannotReadAreDroppedOrEndTheReader) {
  {
    // An answer spread over several lines gives the line reader only fragments, none of which is a
    // message. They are dropped and the request waits out its limit, which is why this part uses
    // the short limits.
    Harness h("stdio", R"({"events":{"pre_action":{"pretty":true}}})");
    auto client = connect(h, std::nullopt, kFast);
    ASSERT_TRUE(client);
    EXPECT_EQ(error_text(send(*client, EventType::PreAction)), "Timeout after 1000ms");
  }
  // Bytes that are not UTF-8 end the reader for good, so the plain second entry does not rescue
  // the later request. The usual limits apply here, which keeps a closed connection distinct from
  // a timeout.
  Harness h("stdio", R"({"events":{"pre_action":[{"non_utf8":true},{}]}})");
  auto client = connect(h);
  ASSERT_TRUE(client);
  // The reader has ended: the waiting request fails at once, as does every later one.
  EXPECT_EQ(error_text(send(*client, EventType::PreAction)), "Connection closed");
  EXPECT_TRUE(client->transport().lost());
  EXPECT_EQ(error_text(send(*client, EventType::PreAction)), "Connection closed");
}

TEST(StdioLink, AnOverlongLineIsDroppedWhole) {
  LinkLimits limits;
  limits.message = 64 * 1024;
  // The extra line is 65536 + 5000 = 70536 bytes long. The reader must skip to its end and then
  // take the real answer that follows; reason "after" proves that it did.
  Harness h("stdio", R"({"events":{"pre_action":{"decision":"block","reason":"after","long_line":)" +
                         std::to_string(limits.message + 5000) + "}}}");
  auto client = connect(h, std::nullopt, limits);
  ASSERT_TRUE(client);
  auto decision = send(*client, EventType::PreAction);
  ASSERT_TRUE(decision) << decision.error().text();
  EXPECT_EQ(std::get<Decision::Block>(decision->kind).reason, "after");
}

TEST(StdioLink, AChildThatDiesIsReapedAndItsLinkFails) {
  Harness h("stdio", R"({"events":{"pre_action":{"close":true}}})");
  auto settings = std::get<Transport::Stdio>(h.settings().kind);
  // The usual limits, as connect() gives: the child's end, not a timeout, fails the first.
  auto link = rt::block_on(StdioTransport::spawn(settings.program, settings.args, LinkLimits{}));
  ASSERT_TRUE(link) << link.error().text();
  // The pid is taken now because the link is moved into the client below and is gone by the time
  // the process is checked.
  const int pid = (*link)->pid();
  {
    VtqClient client(std::move(*link), LinkLimits{});
    auto first = send(client, EventType::PreAction);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), VtqError::Kind::ConnectionClosed);
    // The child has already ended when this is sent. The failure must still be reported as a
    // closed connection, the same kind as the first, whatever writing to the dead child's pipe
    // would give.
    auto later = send(client, EventType::PreAction);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().kind(), VtqError::Kind::ConnectionClosed) << later.error().text();
  }
  // The client and its link ended with the block above. The check allows five seconds, since the
  // child's end and its reaping need not be complete when the link is dropped.
  EXPECT_TRUE(testing::process_gone(pid, std::chrono::seconds(5))) << "no zombie left";
}

TEST(StdioLink, ADroppedLinkEndsAHarnessThatStopsOnEndOfInput) {
  Harness h("stdio");
  auto client = connect(h);
  ASSERT_TRUE(client);
  ASSERT_TRUE(rt::block_on(client->handshake()));
  // The cast to a reference throws if the transport is of another type, so a wrong link cannot
  // pass unnoticed.
  const int pid = dynamic_cast<const StdioTransport&>(client->transport()).pid();
  EXPECT_TRUE(rt::block_on(client->transport().close()));
  EXPECT_TRUE(send(*client, EventType::PreAction)) << "close changes nothing";
  // This pointer is the client's last owner, so the reset drops the link and with it the child's
  // input. The harness stops on that end of input; close() above did not cause it.
  client.reset();
  EXPECT_TRUE(testing::process_gone(pid, std::chrono::seconds(5)));
}

TEST(StdioLink, StartFailuresAndAChildThatExitsAtOnce) {
  // A program that does not exist fails in make() itself, with the system's reason in the text,
  // and not later at the first request.
  auto missing =
      rt::block_on(VtqClient::make(Transport{Transport::Stdio{"/nonexistent/harness", {}}}, kFast));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "Transport error: Failed to spawn process: No such file or directory (os error 2)");

  Harness h("stdio", R"({"at_start":{"exit":true}})");
  auto client = connect(h);
  ASSERT_TRUE(client) << "the start itself succeeds";
  auto hello = rt::block_on(client->handshake());
  ASSERT_FALSE(hello);
  // Either outcome is correct, depending on which is noticed first: the write into the pipe of a
  // child that has exited, or the end of the child's output.
  EXPECT_TRUE(hello.error().kind() == VtqError::Kind::Io ||
              hello.error().kind() == VtqError::Kind::ConnectionClosed)
      << hello.error().text();
}

TEST(HttpLink, StatusesBodiesAndExchangeLimit) {
  // The three pre_action sends meet a 404 with a body, a 200 with an empty body and a delay of
  // 2500 ms, which is longer than the exchange limit in kFast.
  Harness h("http",
            R"({"events":{"pre_action":[{"status":404,"body":"no such harness"},)"
            R"({"status":200,"body":""},{"delay_ms":2500},{}],"post_action":{"status":500,"body":"x"}}})");
  auto client = connect(h, std::nullopt, kFast);
  ASSERT_TRUE(client);
  EXPECT_EQ(error_text(send(*client, EventType::PreAction)),
            "Transport error: HTTP error: 404 Not Found - no such harness");
  auto empty = send(*client, EventType::PreAction);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), VtqError::Kind::Protocol);
  // Only the start of the text is compared, because the rest is the parser's own wording.
  EXPECT_TRUE(empty.error().text().starts_with("Protocol error: Failed to parse response: "))
      << empty.error().text();
  EXPECT_TRUE(
      error_text(send(*client, EventType::PreAction)).starts_with("Transport error: HTTP request failed: "));
  EXPECT_TRUE(send(*client, EventType::PostAction)) << "any status answers a notification";
}

TEST(HttpLink, TheHandshakeIsBoundedBelowTheExchangeLimit) {
  Harness h("http", R"({"handshake":{"delay_ms":1500}})");
  LinkLimits limits = kFast;
  // The answer comes after 1500 ms, so the 500 ms set here runs out first. The expected text names
  // this limit and is not the "HTTP request failed" of an exchange that took too long.
  limits.handshake = std::chrono::milliseconds(500);
  auto client = connect(h, std::nullopt, limits);
  ASSERT_TRUE(client);
  auto hello = rt::block_on(client->handshake());
  ASSERT_FALSE(hello);
  EXPECT_EQ(hello.error().text(), "Timeout after 500ms");
}

TEST(HttpLink, CredentialsGoAsHeadersToTheConfiguredOriginOnly) {
  {
    Harness h("http");
    auto client = connect(h, bearer("se\tcret"));
    ASSERT_TRUE(client) << "a tab is a valid header byte";
    ASSERT_TRUE(send(*client, EventType::PreAction));
    EXPECT_EQ(h.received_at_least(1)[0]["headers"]["authorization"], "Bearer se\tcret");
  }
  {
    Harness h("http");
    auto client = connect(h, api_key("k-1"));
    ASSERT_TRUE(client);
    ASSERT_TRUE(send(*client, EventType::PreAction));
    // An API key travels in a header of its own, and no authorization header may appear beside it.
    auto got = h.received_at_least(1);
    EXPECT_EQ(got[0]["headers"]["x-api-key"], "k-1");
    EXPECT_FALSE(got[0]["headers"].contains("authorization"));
    EXPECT_EQ(got[0]["headers"]["content-type"], "application/json");
  }
  // A newline would end the header line in the middle of the value, so both kinds of credential
  // are refused when the transport is made, before a request exists. The error text names the kind
  // of credential and not its value.
  EXPECT_EQ(HttpTransport::make("http://127.0.0.1:1/", api_key("a\nb")).error().text(),
            "Authentication failed: Invalid API key");
  EXPECT_EQ(HttpTransport::make("http://127.0.0.1:1/", bearer("a\nb")).error().text(),
            "Authentication failed: Invalid bearer token");

  // Four transports that must not warn come first: two loopback hosts, one https address, and one
  // plain http address without a credential. Only then comes the case that must warn, so the final
  // count of one belongs to it alone.
  trace::CaptureSink capture;
  const std::string warning = "VTQ credential sent over plain http to a host that is not loopback";
  ASSERT_TRUE(HttpTransport::make("http://127.0.0.1:9/x", bearer("t")));
  ASSERT_TRUE(HttpTransport::make("http://[::1]:9/x", bearer("t")));
  ASSERT_TRUE(HttpTransport::make("https://supervisor.example/x", bearer("t")));
  ASSERT_TRUE(HttpTransport::make("http://supervisor.example/x", std::nullopt));
  EXPECT_TRUE(capture.find(warning).empty());
  // The user part and the port must not hide the host: the warning depends on supervisor.example,
  // not on the whole text between the slashes.
  ASSERT_TRUE(HttpTransport::make("http://user@supervisor.example:80/x", bearer("t")));
  EXPECT_EQ(capture.find(warning).size(), 1u);
}

TEST(HttpLink, RedirectsAreNotFollowed) {
  // A 307 asks the client to repeat the same method and body at another address, which would take
  // the event away from the configured one. It is therefore reported as an error status, and the
  // harness sees a single request.
  Harness h("http", R"({"events":{"pre_action":{"status":307,"body":"moved"}}})");
  auto client = connect(h, bearer("t"));
  ASSERT_TRUE(client);
  EXPECT_EQ(error_text(send(*client, EventType::PreAction)),
            "Transport error: HTTP error: 307 Temporary Redirect - moved");
  EXPECT_EQ(h.received_at_least(1).size(), 1u);
}

TEST(WebSocketLink, TheCredentialIsEncodedIntoTheQuery) {
  struct Case {
    const char* url;
    std::optional<AuthConfig> auth;
    const char* expect;
  };
  // The credential joins an existing query with & and otherwise starts one with ?, ahead of any
  // fragment. Reserved characters are percent-encoded: unencoded, "a b&c=d" would split into a
  // token "a b" and a second parameter c.
  const Case cases[] = {
      {"ws://h/vtq", std::nullopt, "ws://h/vtq"},
      {"ws://h/vtq", bearer("abc"), "ws://h/vtq?token=abc"},
      {"ws://h/vtq?room=1", bearer("a b&c=d"), "ws://h/vtq?room=1&token=a%20b%26c%3Dd"},
      {"ws://h/vtq#frag", api_key("k/+"), "ws://h/vtq?api_key=k%2F%2B#frag"},
      {"ws://h/vtq", AuthConfig{AuthMethod{AuthMethod::None{}}}, "ws://h/vtq"},
  };
  for (const auto& c : cases) EXPECT_EQ(websocket_url(c.url, c.auth), c.expect) << c.url;

  // The same joining, seen from the far end: the harness records the path it was opened with, and
  // the = inside the token arrives as %3D.
  Harness with_query("ws");
  auto on_query = rt::block_on(VtqClient::make(
      Transport{Transport::WebSocket{with_query.url() + "?room=1", bearer("s3cr=t")}}, kFast));
  ASSERT_TRUE(on_query) << on_query.error().text();
  EXPECT_EQ(with_query.received_at_least(1)[0]["connect"], "/vtq?room=1&token=s3cr%3Dt");
}

TEST(WebSocketLink, FailedConnectionsNeverShowTheAddress) {
  // The credential is part of the address on this link, so an error that quoted the address would
  // carry the token into whatever shows or logs the error.
  Harness refusing("ws", R"({"refuse_upgrade":401})");
  auto refused = rt::block_on(VtqClient::make(refusing.settings(bearer("s3cret-token")), kFast));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("Transport error: WebSocket connection failed: "))
      << refused.error().text();
  EXPECT_EQ(refused.error().text().find("s3cret"), std::string::npos);
  EXPECT_EQ(refused.error().text().find("127.0.0.1"), std::string::npos);

  // Two ports where the connection fails, a scheme that is not a WebSocket one, and an address
  // without a host. Each must give the same opening text, whether it fails while parsing or while
  // connecting.
  for (const char* url :
       {"ws://127.0.0.1:1/vtq", "wss://127.0.0.1:1/vtq", "http://127.0.0.1:1/", "ws://:9/"}) {
    auto failed =
        rt::block_on(VtqClient::make(Transport{Transport::WebSocket{url, bearer("s3cret-token")}}, kFast));
    ASSERT_FALSE(failed) << url;
    EXPECT_TRUE(failed.error().text().starts_with("Transport error: WebSocket connection failed: ")) << url;
    EXPECT_EQ(failed.error().text().find("s3cret"), std::string::npos) << failed.error().text();
  }
}

TEST(WebSocketLink, AnUntrustedCertificateFailsTheConnectionAtOnce) {
  Harness h("wss");
  // Once with no certificate file named and once with a path that does not exist. A trust store
  // that cannot be loaded must lead to refusal, not to a connection without the check.
  for (const auto& trusted : {std::optional<std::string>(), std::optional<std::string>("/nonexistent.pem")}) {
    qavo::test::ScopedEnv store("SSL_CERT_FILE", trusted);
    auto refused = rt::block_on(VtqClient::make(h.settings(bearer("s3cret-token")), kFast));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "Transport error: WebSocket connection failed: the server's certificate was not accepted: "
              "self-signed certificate");
  }
  // The name the certificate gives is checked, not only its signature.
  auto renamed = rt::block_on(VtqClient::make(
      Transport{Transport::WebSocket{std::regex_replace(h.url(), std::regex("127\\.0\\.0\\.1"), "localhost"),
                                     std::nullopt}},
      kFast));
  // The override of SSL_CERT_FILE ended with the loop, so the harness's certificate is accepted
  // again, here under localhost in place of the numeric address.
  EXPECT_TRUE(renamed) << (renamed ? "" : renamed.error().text());
}

TEST(WebSocketLink, AClosedSocketEndsEveryLaterRequest) {
  Harness h("ws", R"({"events":{"pre_action":{"close":true}}})");
  auto client = connect(h);
  ASSERT_TRUE(client);
  auto first = send(*client, EventType::PreAction);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "Connection closed");
  // The closed socket marks the link as lost, so the next request fails with the same text without
  // waiting for a reply limit.
  EXPECT_TRUE(client->transport().lost());
  auto later = send(*client, EventType::PreAction);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), "Connection closed");
}

// A peer that stops reading fills the socket's buffers until a write cannot
// finish: past the send limit the connection is closed, the send fails with
// a timeout, and the link counts as lost instead of holding every later send.
TEST(WebSocketLink, AWriteThePeerNeverTakesIsCutAtTheSendLimit) {
  Harness h("ws", R"({"stop_reading":true})");
  LinkLimits limits = kFast;
  limits.send = std::chrono::milliseconds(300);
  auto link = rt::block_on(WebSocketTransport::connect(h.url(), std::nullopt, limits));
  ASSERT_TRUE(link) << link.error().text();
  VtqClient client(*link, limits);
  // The handshake is still answered, so the peer is known to be connected before it stops taking
  // data.
  ASSERT_TRUE(rt::block_on(client.handshake()));
  const json::Value blob = near_the_event_bound();
  // A default result holds a value and counts as success, which lets the loop below start.
  VtqResult<Decision> sent;
  // How many messages fit depends on the socket buffers at both ends, so the loop runs until the
  // first failure and 1000 is only a ceiling.
  for (int i = 0; i < 1000 && sent; ++i) sent = send(client, EventType::PostAction, blob);
  ASSERT_FALSE(sent) << "a thousand half-megabyte messages went into a peer that reads nothing";
  EXPECT_EQ(sent.error().text(), "Timeout after 300ms");
  // The lost state may follow the failed send a little later, so it is polled for up to 500 × 10
  // ms = 5 s.
  for (int i = 0; i < 500 && !client.transport().lost(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(client.transport().lost());
  EXPECT_EQ(error_text(send(client, EventType::PreAction)), "Connection closed");
}

// The same on the child-process link: a child that stops reading fills its
// input pipe; past the send limit each send fails with a timeout, the one
// queued behind the stuck line too, instead of waiting for good.
TEST(StdioLink, AWriteTheChildNeverTakesFailsAtTheSendLimit) {
  Harness h("stdio", R"({"stop_reading":true})");
  LinkLimits limits = kFast;
  limits.send = std::chrono::milliseconds(300);
  auto settings = std::get<Transport::Stdio>(h.settings().kind);
  auto link = rt::block_on(StdioTransport::spawn(settings.program, settings.args, limits));
  ASSERT_TRUE(link) << link.error().text();
  const int pid = (*link)->pid();
  // The outcomes are collected as texts and compared only after the child has been killed, so a
  // wrong one does not end the test while the child still runs.
  std::vector<std::string> texts;
  {
    VtqClient client(std::move(*link), limits);
    ASSERT_TRUE(rt::block_on(client.handshake()));
    const json::Value blob = near_the_event_bound();
    // Bounded here: a send that waited for good would hold the test too.
    auto bounded_send = [&](EventType kind, json::Value payload) {
      // Two results are nested here: the outer one tells whether the 20 s guard ran out, the inner
      // one is the client's own. "still waiting" therefore means that the link's send limit did
      // not work.
      auto sent =
          rt::block_on(rt::timeout(std::chrono::seconds(20), client.send_event(kind, std::move(payload))));
      return sent ? error_text(*sent) : "still waiting";
    };
    std::string sent = "no error";
    for (int i = 0; i < 1000 && sent == "no error"; ++i) sent = bounded_send(EventType::PostAction, blob);
    texts.push_back(sent);
    // This event expects a reply, yet it must fail after the 300 ms send limit and not the longer
    // reply limit, because its line is still queued behind the stuck one.
    texts.push_back(bounded_send(EventType::PreAction, json::Value::object()));
    // Unlike the WebSocket link, which closes its connection at the send limit, this one is
    // expected to stay "kept".
    texts.push_back(client.transport().lost() ? "lost" : "kept");
  }
  ::kill(pid, SIGKILL);  // it reads nothing, so it would never see its input end
  EXPECT_EQ(texts, (std::vector<std::string>{"Timeout after 300ms", "Timeout after 300ms", "kept"}));
  EXPECT_TRUE(testing::process_gone(pid, std::chrono::seconds(5)));
}

// The protocol's own limits, all three links at once.
rt::Task<std::vector<std::string>> at_real_limits(std::vector<std::shared_ptr<VtqClient>> clients) {
  // Every wait is spawned before the first join, so the limits run side by side: the whole takes
  // about 30 s, not 10 + 10 + 30 + 10 = 60 s.
  std::vector<rt::JoinHandle<VtqResult<Decision>>> events;
  for (auto& c : clients)
    events.push_back(rt::spawn(c->send_event(EventType::PreAction, json::Value::object())));
  // The handshake goes to the last client, so the caller must pass at least one and put the link
  // whose handshake is delayed at the end.
  auto shake = rt::spawn(clients.back()->handshake());
  std::vector<std::string> texts;
  // Joined in the order of the clients and not of completion, so the caller can rely on the index;
  // the handshake's text comes last.
  for (auto& e : events) texts.push_back(error_text(*co_await e.join()));
  auto hello = co_await shake.join();
  texts.push_back(*hello ? "no error" : hello->error().text());
  co_return texts;
}

TEST(RealLimits, TenSecondRepliesThirtySecondExchangesTenSecondHandshakes) {
  Harness stdio("stdio", R"({"events":{"pre_action":{"silent":true}}})");
  Harness ws("ws", R"({"events":{"pre_action":{"silent":true}}})");
  // Both delays lie 2 s past the limit they test: 12000 ms against the 10 s handshake and 32000 ms
  // against the 30 s exchange.
  Harness http("http", R"({"handshake":{"delay_ms":12000},"events":{"pre_action":{"delay_ms":32000}}})");
  std::vector<std::shared_ptr<VtqClient>> clients{
      connect(stdio, std::nullopt, {}), connect(ws, std::nullopt, {}), connect(http, std::nullopt, {})};
  for (auto& c : clients) ASSERT_TRUE(c);
  auto texts = rt::block_on(at_real_limits(clients));
  // The first three texts follow the order stdio, ws, http; the fourth is the http handshake,
  // which is cut off by its own limit while the event on the same link is still waiting.
  EXPECT_EQ(texts[0], "Timeout after 10000ms");
  EXPECT_EQ(texts[1], "Timeout after 10000ms");
  EXPECT_TRUE(texts[2].starts_with("Transport error: HTTP request failed: ")) << texts[2];
  EXPECT_EQ(texts[3], "Timeout after 10000ms");
}

}  // namespace
}  // namespace qavo::vtq

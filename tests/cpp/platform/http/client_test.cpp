// Whole responses: requests as the server receives them, statuses as
// results, headers, bodies, redirects, the body cap, transport failures and
// connection pools.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "http_test_support.hpp"
#include "platform/runtime/spawn.hpp"

namespace qavo::http::testing {
namespace {

TEST(HttpClient, PostsJsonAndReadsTheWholeReply) {
  HttpServer server;
  server.reply("/v1/messages", 200, R"({"id":"msg_1"})", {{"X-Reply", "yes"}});
  auto client = make_client();
  // RequestBody::json brings the content type along, so the test adds none and still expects
  // application/json at the server.
  Request req = Request::post(server.url("/v1/messages"), RequestBody::json(R"({"model":"m","n":1})"));
  req.headers.add("x-api-key", "secret");
  req.headers.add("anthropic-version", "2023-06-01");

  auto resp = run(client.send(req));
  ASSERT_TRUE(resp) << resp.error().to_string();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, R"({"id":"msg_1"})");
  EXPECT_EQ(resp->headers.get("x-reply"), "yes");
  EXPECT_FALSE(resp->too_large);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/messages");
  EXPECT_EQ(seen[0].body, R"({"model":"m","n":1})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("x-api-key"), "secret");
  // libcurl can add Expect: 100-continue to a POST by itself and then hold the body back while it
  // waits for an answer. No such field may go out.
  EXPECT_FALSE(seen[0].header("Expect"));
  EXPECT_FALSE(seen[0].header("User-Agent"));  // none unless configured
  // The request's own fields go out in the order given.
  auto pos = [&](std::string_view name) {
    for (std::size_t i = 0; i < seen[0].headers.size(); ++i)
      if (seen[0].headers[i].first == name) return i;
    // An absent name gives the largest size_t, so a lost x-api-key cannot pass as coming first.
    return std::size_t(-1);
  };
  EXPECT_LT(pos("x-api-key"), pos("anthropic-version"));
}

// A status such as 404 or 500 is an answer from the server, so the result succeeds and carries
// status, fields and body. Callers have to look at is_success() as well as at the result itself.
TEST(HttpClient, ErrorStatusesAreResponses) {
  HttpServer server;
  server.reply("/500", 500, "boom");
  server.reply("/404", 404, "missing");
  server.reply("/429", 429, "slow down", {{"Retry-After", "5"}});
  auto client = make_client();
  struct Case {
    const char* path;
    std::uint16_t status;
    const char* body;
  };
  for (Case c : {Case{"/500", 500, "boom"}, Case{"/404", 404, "missing"}, Case{"/429", 429, "slow down"}}) {
    SCOPED_TRACE(c.path);
    auto resp = run(client.send(Request::post(server.url(c.path), RequestBody::json("{}"))));
    ASSERT_TRUE(resp) << resp.error().to_string();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, c.body);
    EXPECT_FALSE(resp->is_success());

    // The streamed route delivers the status first and the body through read_all; together they
    // must equal what send returned in one piece.
    auto streamed = run(client.send_streaming(Request::post(server.url(c.path), RequestBody::json("{}"))));
    ASSERT_TRUE(streamed) << streamed.error().to_string();
    EXPECT_EQ(streamed->status(), c.status);
    auto whole = run(streamed->read_all());
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->body, c.body);
  }
  auto resp = run(client.send(Request::get(server.url("/429"))));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->headers.get("retry-after"), "5");
  EXPECT_EQ(resp->headers.get("RETRY-AFTER"), "5");
}

// Fields come from three places: the client's defaults, the body's content type and the request's
// own list. A request field replaces one of the same name whatever its case, so the server must
// see a single copy, which the header_count checks confirm.
TEST(HttpClient, DefaultHeadersUserAgentAndPerRequestOverrides) {
  HttpServer server;
  server.reply("/mcp", 200, "ok");
  ClientOptions opts;
  opts.default_headers = {{"content-type", "application/json"}, {"X-Default", "d"}, {"Accept", "*/*"}};
  opts.user_agent = "qavo-code/0.7";
  auto client = make_client(opts);

  Request get = Request::get(server.url("/mcp"));
  get.headers.add("Accept", "text/event-stream");
  ASSERT_TRUE(run(client.send(get)));
  Request del{Method::Delete, server.url("/mcp"), {{"Mcp-Session-Id", "s-1"}}, {}, {}};
  ASSERT_TRUE(run(client.send(del)));
  Request post = Request::post(server.url("/mcp"), RequestBody::json("{}"));
  post.headers.add("Content-Type", "text/plain");
  ASSERT_TRUE(run(client.send(post)));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("Accept"), "text/event-stream");
  EXPECT_EQ(seen[0].header_count("accept"), 1u);
  // Defaults are sent without regard to the body, so even this GET carries the default content
  // type.
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("x-default"), "d");
  EXPECT_EQ(seen[0].header("user-agent"), "qavo-code/0.7");
  EXPECT_EQ(seen[1].method, "DELETE");
  EXPECT_EQ(seen[1].header("mcp-session-id"), "s-1");
  EXPECT_EQ(seen[1].header("x-default"), "d");
  // The request's content type wins over both the default and the body's.
  EXPECT_EQ(seen[2].header("content-type"), "text/plain");
  EXPECT_EQ(seen[2].header_count("content-type"), 1u);
}

TEST(HttpClient, RefusesFieldsThatWouldBreakTheHead) {
  HttpServer server;
  server.reply("/", 200, "ok");
  auto client = make_client();
  struct Case {
    Header header;
    const char* message;
  };
  // A line break inside a value would end the field early, and the rest would be read as a field
  // of its own: the first row would add X-Injected to the head. The row with a zero byte gives the
  // length 4, since a string built from the bare literal would stop before that byte. Messages
  // show control bytes as escapes, so "X\r\n" appears as X\x0d\x0a and the message stays on one
  // line.
  const Case cases[] = {
      {{"X-A", "1\r\nX-Injected: 1"}, "invalid value for HTTP header \"X-A\""},
      {{"X-A", "line\nfeed"}, "invalid value for HTTP header \"X-A\""},
      {{"X-A", std::string("nul\0", 4)}, "invalid value for HTTP header \"X-A\""},
      {{"Bad Name", "v"}, "invalid HTTP header name \"Bad Name\""},
      {{"X:Y", "v"}, "invalid HTTP header name \"X:Y\""},
      {{"", "v"}, "invalid HTTP header name \"\""},
      {{"X\r\n", "v"}, "invalid HTTP header name \"X\\x0d\\x0a\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Request req = Request::get(server.url("/"));
    req.headers.add(c.header.name, c.header.value);
    auto resp = run(client.send(req));
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().to_string(), c.message);
    auto streamed = run(client.send_streaming(req));
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().to_string(), c.message);

    // Default fields are checked when the client is built, so a bad one is reported there, with
    // the same text, before a request exists.
    ClientOptions opts;
    opts.default_headers.add(c.header.name, c.header.value);
    auto built = Client::build(opts);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().to_string(), c.message);
  }
  // Each row was tried by send and by send_streaming, and none of these attempts reached the
  // server. This has to be checked before the valid request below adds an entry.
  EXPECT_TRUE(server.requests().empty());
  // Tabs and bytes above 0x7F are allowed in a value.
  Request ok = Request::get(server.url("/"));
  ok.headers.add("X-A", "tab\there \xC3\xA9");
  auto resp = run(client.send(ok));
  ASSERT_TRUE(resp) << resp.error().to_string();
  EXPECT_EQ(server.requests().at(0).header("x-a"), "tab\there \xC3\xA9");
}

TEST(HttpClient, SendsFormBodies) {
  HttpServer server;
  server.reply("/token", 200, R"({"access_token":"t"})");
  auto client = make_client();
  // A space becomes + and the characters &, = and / are percent-encoded, so "my id&x=1" travels as
  // my+id%26x%3D1 and cannot be taken for a second pair. An empty value keeps its name and equals
  // sign, as in "client_secret=".
  auto body = RequestBody::form({{"grant_type", "client_credentials"},
                                 {"client_id", "my id&x=1"},
                                 {"client_secret", ""},
                                 {"scope", "a b/c"}});
  auto resp = run(client.send(Request::post(server.url("/token"), body)));
  ASSERT_TRUE(resp) << resp.error().to_string();
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen.body, "grant_type=client_credentials&client_id=my+id%26x%3D1&client_secret=&scope=a+b%2Fc");
}

TEST(HttpClient, FollowsRedirectsOnlyWhenAsked) {
  HttpServer server;
  server.redirect("/from", 302, "/to");
  server.reply("/to", 200, "arrived");
  server.redirect("/a", 301, "/b");
  server.redirect("/b", 307, "/to");

  // Without follow_redirects the 302 is handed back as the answer and /to is not requested, which
  // leaves one request at the server.
  auto plain = make_client();
  auto resp = run(plain.send(Request::get(server.url("/from"))));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->headers.get("location"), "/to");
  EXPECT_EQ(server.requests().size(), 1u);

  ClientOptions follow;
  follow.follow_redirects = true;
  auto following = make_client(follow);
  resp = run(following.send(Request::get(server.url("/from"))));
  ASSERT_TRUE(resp) << resp.error().to_string();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "arrived");
  EXPECT_FALSE(resp->headers.contains("location"));  // the final response's head only
  // This chain has two steps, /a to /b and /b to /to, with a different redirect status for each.
  auto streamed = run(following.send_streaming(Request::get(server.url("/a"))));
  ASSERT_TRUE(streamed) << streamed.error().to_string();
  EXPECT_EQ(streamed->status(), 200);
  auto whole = run(streamed->read_all());
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, "arrived");

  ClientOptions once = follow;
  // One step is allowed: /a to /b uses it up, and the step from /b to /to makes the exchange fail.
  // The caller gets an error and not the last redirect response.
  once.max_redirects = 1;
  resp = run(make_client(once).send(Request::get(server.url("/a"))));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().to_string(), "Maximum (1) redirects followed");
}

TEST(HttpClient, BodyCapStopsOnePastTheLimit) {
  HttpServer server;
  // The size travels in the address: the text after '=' in "/size?n=1001" asks for a body of 1001
  // bytes.
  server.route("/size", [](Exchange& ex) {
    auto n = std::stoul(ex.request().target.substr(ex.request().target.find('=') + 1));
    ex.reply(200, std::string(n, 'x'));
  });
  auto client = make_client();
  constexpr std::size_t kLimit = 1000;
  struct Case {
    std::size_t size;
    bool too_large;
    std::size_t kept;
  };
  // One byte more than the limit is kept, which tells a body of exactly the limit from a longer
  // one. With a limit of 1000, a body of 1000 bytes is complete, while 1001 bytes and 8 MiB both
  // end as 1001 bytes with too_large set. A body that was cut is still a successful result, so
  // callers must check the flag.
  for (Case c : {Case{0, false, 0}, Case{kLimit, false, kLimit}, Case{kLimit + 1, true, kLimit + 1},
                 Case{8 * 1024 * 1024, true, kLimit + 1}}) {
    SCOPED_TRACE(c.size);
    Request req = Request::get(server.url("/size?n=" + std::to_string(c.size)));
    req.max_body_bytes = kLimit;
    auto resp = run(client.send(req));
    ASSERT_TRUE(resp) << resp.error().to_string();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->too_large, c.too_large);
    EXPECT_EQ(resp->body, std::string(c.kept, 'x'));

    auto streamed = run(client.send_streaming(req));
    ASSERT_TRUE(streamed);
    // Here the cap is an argument of read_all, whereas send takes it from the request.
    auto whole = run(streamed->read_all(kLimit));
    ASSERT_TRUE(whole) << whole.error().to_string();
    EXPECT_EQ(whole->too_large, c.too_large);
    EXPECT_EQ(whole->body, std::string(c.kept, 'x'));
  }
}

TEST(HttpClient, UnresolvableHostGivesTheResolverError) {
  // The top-level name "invalid" is reserved and does not resolve, so the lookup fails without
  // depending on a real host.
  auto client = make_client();
  auto resp = run(client.send(Request::post("http://nohost.invalid/v1/messages", RequestBody::json("{}"))));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().to_string(), "Could not resolve host: nohost.invalid");
  auto streamed = run(client.send_streaming(Request::get("http://nohost.invalid/")));
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().to_string(), "Could not resolve host: nohost.invalid");
  // Context can be added by the caller.
  EXPECT_EQ(streamed.error().context("Failed to send request to http://nohost.invalid/").to_string(),
            "Failed to send request to http://nohost.invalid/: Could not resolve host: nohost.invalid");
}

TEST(HttpClient, RefusesOtherSchemesAndMalformedAddresses) {
  auto client = make_client();
  // The first two name schemes other than HTTP, the third has no host and the last is no address.
  // The wording of the error is left open here; it just must not be empty.
  for (const char* url : {"ftp://127.0.0.1/file", "file:///etc/passwd", "http://", "not a url"}) {
    SCOPED_TRACE(url);
    auto resp = run(client.send(Request::get(url)));
    ASSERT_FALSE(resp);
    EXPECT_FALSE(resp.error().to_string().empty());
  }
}

// An address is read as libcurl reads it, the first time and when a later
// exchange takes its parse from the client's cache.
TEST(HttpClient, AddressesAreReadTheSameEachTime) {
  HttpServer server;
  // The reply repeats the target the server received, so the body shows how the address was read.
  // The route is found by its path, with a query left out of the lookup.
  server.route("/b", [](Exchange& ex) { ex.reply(200, ex.request().target); });
  const std::string base = server.url("");  // "http://127.0.0.1:port"
  const std::string authority = base.substr(std::string_view("http://").size());
  struct Case {
    std::string url;
    std::string target;
  };
  const Case cases[] = {
      {base + "/b", "/b"},
      {"HTTP://" + authority + "/a/../b?x=1#part", "/b?x=1"},  // scheme case, dot segment, fragment
      {authority + "/b?y", "/b?y"},                            // no scheme: http
  };
  auto client = make_client();
  // Both rounds use the same client, since a new one would begin with an empty cache and the
  // second round would prove nothing.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.url);
      auto resp = run(client.send(Request::get(c.url)));
      ASSERT_TRUE(resp) << resp.error().to_string();
      EXPECT_EQ(resp->body, c.target);
    }
  }
}

// A loopback port that refuses every connection: bound, never listening.
class RefusingPort {
 public:
  // The port in addr stays zero, so the system picks a free one and getsockname reads back which.
  // The socket is held open to keep that number taken, so no other program can start to listen on
  // it during the test.
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The address holds the port in network byte order.
    port_ = ntohs(addr.sin_port);
  }
  // Closing gives the port back, so the object must live as long as the requests that count on a
  // refusal.
  ~RefusingPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  void set(const char* name, const char* value) {
    // The old value has to be read before setenv replaces it.
    save(name);
    ::setenv(name, value, 1);
  }
  void unset(const char* name) {
    save(name);
    ::unsetenv(name);
  }
  // Runs also when an ASSERT leaves the test early, so later tests in the process find the
  // environment as it was.
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // Only the first value seen for a name is kept. Setting the same variable twice would otherwise
  // store the test's own value as the old one.
  void save(const char* name) {
    if (saved_.count(name)) return;
    const char* v = ::getenv(name);
    // nullopt records that the variable did not exist, which differs from existing with an empty
    // value; the destructor then removes it instead of setting it. The text is copied because the
    // pointer from getenv may go stale once the environment changes.
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(HttpClient, ProxyEnvironmentIsIgnoredUnlessAsked) {
  HttpServer server;
  server.reply("/", 200, "direct");
  // Serves as a proxy that cannot work, so a request that consults the environment fails and one
  // that ignores it gets through.
  RefusingPort dead;
  std::string proxy = "http://127.0.0.1:" + std::to_string(dead.port());
  EnvGuard env;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    env.set(name, proxy.c_str());
  env.unset("no_proxy");
  env.unset("NO_PROXY");

  auto direct = run(make_client().send(Request::get(server.url("/"))));
  ASSERT_TRUE(direct) << direct.error().to_string();
  EXPECT_EQ(direct->body, "direct");

  // The same environment with proxies honoured goes to the dead port.
  ClientOptions via_env;
  via_env.proxy = ProxyMode::FromEnvironment;
  auto proxied = run(make_client(via_env).send(Request::get(server.url("/"))));
  ASSERT_FALSE(proxied);
  // The port in the message shows that the attempt went to the proxy and did not fail for another
  // reason.
  EXPECT_NE(proxied.error().to_string().find(std::to_string(dead.port())), std::string::npos)
      << proxied.error().to_string();
  // The one request is the direct one; the proxied attempt did not fall back to the server.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, TotalTimeLimitEndsAStalledExchange) {
  HttpServer server;
  server.stall("/stall");
  ClientOptions opts;
  opts.total_timeout = std::chrono::milliseconds(200);
  auto resp = run(make_client(opts).send(Request::get(server.url("/stall"))));
  ASSERT_FALSE(resp);
  // Only these words are matched, because libcurl's full message includes measured times that
  // change from run to run.
  EXPECT_NE(resp.error().to_string().find("timed out"), std::string::npos) << resp.error().to_string();
}

TEST(HttpClient, ZeroTimeLimitFailsAtOnce) {
  HttpServer server;
  server.reply("/", 200, "ok");
  ClientOptions opts;
  // Zero means that no time is left, not that there is no limit. libcurl's own timeout option
  // reads 0 as unlimited, so the value cannot be handed to it unchanged.
  opts.total_timeout = std::chrono::milliseconds(0);
  auto client = make_client(opts);
  auto resp = run(client.send(Request::get(server.url("/"))));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().to_string(), "Timeout was reached");
  auto streamed = run(client.send_streaming(Request::get(server.url("/"))));
  ASSERT_FALSE(streamed);
  // Both attempts failed before a request reached the server.
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, EachClientHasItsOwnConnections) {
  HttpServer server;
  server.reply("/ok", 200, "ok");
  auto a = make_client();
  auto b = make_client();
  // Copied before anything is sent, so the connection that a opens later is reached through shared
  // state and not through a copied one.
  Client a_copy = a;
  // The requests run one after the other, so seen follows this list and each connection is idle
  // again before the next request looks for one.
  for (Client* c : {&a, &a, &b, &a_copy}) ASSERT_TRUE(run(c->send(Request::get(server.url("/ok")))));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].connection, seen[1].connection);  // kept alive and reused
  EXPECT_NE(seen[2].connection, seen[0].connection);  // another client, another pool
  EXPECT_EQ(seen[3].connection, seen[0].connection);  // a copy shares the pool
  EXPECT_EQ(server.connection_count(), 2u);
}

TEST(HttpClient, ATaskOutlivesTheClientItCameFrom) {
  HttpServer server;
  server.reply("/ok", 200, "ok");
  // The temporary client is gone at the end of this statement, before the task is handed to run.
  // The task must therefore keep alive what it needs, such as the connection pool. The streamed
  // task below is held to the same rule.
  auto whole = make_client().send(Request::get(server.url("/ok")));
  auto streamed = make_client().send_streaming(Request::get(server.url("/ok")));
  auto resp = run(std::move(whole));
  ASSERT_TRUE(resp) << resp.error().to_string();
  EXPECT_EQ(resp->body, "ok");
  auto stream = run(std::move(streamed));
  ASSERT_TRUE(stream);
  auto rest = run(stream->read_all());
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->body, "ok");
}

TEST(HttpClient, DecodesCompressedBodies) {
  HttpServer server;
  static const char kGzip[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xd7\x51\x28\xcf\x2f\xca\x49\xe1\x02\x00"
      "\x53\x74"
      "\x24\xf4\x0d\x00\x00\x00";
  // The length is given because the data contains zero bytes, and the 1 taken off is the
  // terminator of the literal.
  const std::string gz(kGzip, sizeof kGzip - 1);
  server.reply("/gz", 200, gz, {{"Content-Encoding", "gzip"}});

  auto resp = run(make_client().send(Request::get(server.url("/gz"))));
  ASSERT_TRUE(resp) << resp.error().to_string();
  EXPECT_EQ(resp->body, "hello, world\n");
  // The field may list several encodings, so gzip is searched for and not compared as a whole.
  EXPECT_NE(server.requests().at(0).header("accept-encoding").value_or("").find("gzip"), std::string::npos);

  ClientOptions raw;
  // Switching decompression off must also withdraw the offer: accept-encoding is absent from the
  // second request. This server sends gzip either way, so the body arrives as the raw bytes.
  raw.decompress = false;
  resp = run(make_client(raw).send(Request::get(server.url("/gz"))));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, gz);
  EXPECT_FALSE(server.requests().at(1).header("accept-encoding"));
}

TEST(HttpClient, ManyRequestsAtOnce) {
  HttpServer server;
  // Each reply repeats its own target, so an answer delivered to the wrong task would show.
  server.route("/echo", [](Exchange& ex) { ex.reply(200, ex.request().target); });
  auto client = make_client();
  constexpr int kCount = 32;
  std::vector<rt::JoinHandle<Expected<Response>>> tasks;
  for (int i = 0; i < kCount; ++i)
    tasks.push_back(rt::spawn(client.send(Request::get(server.url("/echo?i=" + std::to_string(i))))));
  // The tasks may finish in any order, but handle i belongs to request i, so they are joined in
  // the order in which they were started.
  for (int i = 0; i < kCount; ++i) {
    // Two results are nested here: the outer one tells whether the task could be joined, the inner
    // one how its exchange went.
    auto joined = run(tasks[i].join());
    ASSERT_TRUE(joined);
    ASSERT_TRUE(*joined) << joined->error().to_string();
    EXPECT_EQ((*joined)->body, "/echo?i=" + std::to_string(i));
  }
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kCount));
}

TEST(HttpClient, ABurstOfParallelRequestsLeavesItsConnectionsForTheNext) {
  HttpServer server;
  constexpr int kParallel = 8;
  // Every request of a burst is held until the whole burst has arrived, so
  // that each burst needs kParallel connections at once.
  std::vector<Gate> bursts = {server.gate(), server.gate()};
  // The b in the address chooses the gate: "/held?b=0" waits for the first and the other target
  // for the second. No reply is sent when wait returns false.
  server.route("/held", [&bursts](Exchange& ex) {
    const std::size_t burst = ex.request().target == "/held?b=0" ? 0 : 1;
    if (ex.wait(bursts[burst])) ex.reply(200, "ok");
  });
  auto client = make_client();
  for (std::size_t b = 0; b < bursts.size(); ++b) {
    std::vector<rt::JoinHandle<Expected<Response>>> tasks;
    for (int i = 0; i < kParallel; ++i)
      tasks.push_back(rt::spawn(client.send(Request::get(server.url("/held?b=" + std::to_string(b))))));
    // The count runs over the whole test, so the first burst waits for 8 requests and the second
    // for 16. If the gate opened earlier, a finished request could free its connection for one
    // still to come, and the burst would need fewer than eight.
    ASSERT_TRUE(server.wait_for_requests(kParallel * (b + 1)));
    bursts[b].open();
    for (auto& task : tasks) {
      auto joined = run(task.join());
      ASSERT_TRUE(joined && *joined);
      EXPECT_EQ((*joined)->body, "ok");
    }
  }
  // Sixteen requests on eight connections mean that the second burst found every connection of the
  // first waiting for it. A pool that had closed some of them would push the count above eight.
  EXPECT_EQ(server.connection_count(), static_cast<std::size_t>(kParallel));
}

// A client's exchanges reuse the transfer handles of those that finished:
// nothing of one exchange (method, body, fields, a body cap, a stream) may
// reach the next.
TEST(HttpClient, AnExchangeCarriesNothingOfTheOneBefore) {
  HttpServer server;
  server.reply("/a", 200, "0123456789");
  auto client = make_client();

  Request post = Request::post(server.url("/a"), RequestBody::json(R"({"n":1})"));
  post.headers.add("x-api-key", "secret");
  ASSERT_TRUE(run(client.send(post)));
  Request capped = Request::get(server.url("/a"));
  // The body has ten bytes, so a cap that stayed on the handle would shorten the later replies and
  // be noticed.
  capped.max_body_bytes = 3;
  auto cut = run(client.send(capped));
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->too_large);
  auto streamed = run(client.send_streaming(Request::post(server.url("/a"), RequestBody::json("[2]"))));
  ASSERT_TRUE(streamed);
  auto whole = run(streamed->read_all());
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, "0123456789");
  // Follows a streamed POST and has no cap of its own: it must be a GET, gather its body into the
  // response and return all ten bytes.
  auto plain = run(client.send(Request::get(server.url("/a"))));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "0123456789");
  EXPECT_FALSE(plain->too_large);
  // A DELETE between a GET and a POST shows whether the method is set anew in both directions.
  ASSERT_TRUE(run(client.send(Request{Method::Delete, server.url("/a"), {}, {}, {}})));
  ASSERT_TRUE(run(client.send(Request::post(server.url("/a"), RequestBody::json("{}")))));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 6u);
  // Both arrays run parallel to seen. This works because each exchange has finished before the
  // next one starts.
  const std::string methods[] = {"POST", "GET", "POST", "GET", "DELETE", "POST"};
  const std::string bodies[] = {R"({"n":1})", "", "[2]", "", "", "{}"};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].method, methods[i]);
    EXPECT_EQ(seen[i].body, bodies[i]);
    // Only the first request was given the key, so finding it later would mean that fields leak
    // from one exchange to the next.
    EXPECT_EQ(seen[i].header("x-api-key").has_value(), i == 0);
    // No default fields are set here, so a content type is expected exactly where there is a body.
    EXPECT_EQ(seen[i].header("content-type").has_value(), !bodies[i].empty());
    EXPECT_FALSE(seen[i].header("Expect"));
  }
  // The bodiless requests announce no body.
  for (std::size_t i : {1u, 3u, 4u}) EXPECT_FALSE(seen[i].header("content-length")) << i;
}

// A request whose fields are those of the one before shares its prepared
// head; any difference (a value, a body's content type, no body) makes its
// own, also for requests of one client sent at once.
TEST(HttpClient, EachRequestSendsItsOwnFields) {
  HttpServer server;
  server.route("/f", [](Exchange& ex) { ex.reply(200, "ok"); });
  auto client = make_client();
  struct Case {
    const char* key;           // the x-key field; none when null
    const char* content_type;  // the body's; no body when null
  };
  // Neighbouring rows step through the differences: row 1 repeats row 0, row 2 changes the key,
  // row 3 drops the body, row 4 brings one of another type and row 5 drops the key. The last row
  // returns to the fields of the first after others have been in use.
  const Case cases[] = {
      {"a", "application/json"}, {"a", "application/json"},     {"b", "application/json"}, {"b", nullptr},
      {"b", "text/plain"},       {nullptr, "application/json"}, {"a", "application/json"},
  };
  auto request = [&](const Case& c, const std::string& path) {
    // The request starts as a GET and is replaced as a whole when the case has a body. The key is
    // added afterwards, since the replacement would discard it.
    Request req = Request::get(server.url(path));
    if (c.content_type) req = Request::post(server.url(path), RequestBody{c.content_type, "{}"});
    if (c.key) req.headers.add("x-key", c.key);
    return req;
  };
  // Sent one at a time, so the first seven entries in seen are in table order.
  for (const Case& c : cases) ASSERT_TRUE(run(client.send(request(c, "/f"))));

  constexpr int kParallel = 16;
  std::vector<rt::JoinHandle<Expected<Response>>> tasks;
  // The parallel requests cycle through rows 0 to 3, which mixes equal heads, another key and a
  // missing body. The number in the address lets the check below find the row again.
  for (int i = 0; i < kParallel; ++i)
    tasks.push_back(rt::spawn(client.send(request(cases[i % 4], "/f?i=" + std::to_string(i)))));
  for (auto& task : tasks) {
    auto joined = run(task.join());
    ASSERT_TRUE(joined && *joined);
  }

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), std::size(cases) + kParallel);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(seen[i].target);
    const std::size_t at = seen[i].target.find("?i=");
    // Requests without "?i=" came from the sequential loop and are matched by position. The
    // parallel ones may arrive in any order, so their number is read from the address: "/f?i=6"
    // gives 6 % 4 = 2, the row with key b and a JSON body.
    const Case& c = at == std::string::npos ? cases[i] : cases[std::stoi(seen[i].target.substr(at + 3)) % 4];
    EXPECT_EQ(seen[i].header("x-key"), c.key ? std::optional<std::string>(c.key) : std::nullopt);
    EXPECT_EQ(seen[i].header("content-type"),
              c.content_type ? std::optional<std::string>(c.content_type) : std::nullopt);
    // The count also catches a field that was sent twice.
    EXPECT_EQ(seen[i].header_count("x-key"), c.key ? 1u : 0u);
    EXPECT_FALSE(seen[i].header("Expect"));
  }
}

// A connection's socket stays watched while it waits in the pool, until it
// is closed: when the server ends connections, the new sockets (often under
// the number of the old one) are watched afresh, by whole and streamed
// exchanges alike.
TEST(HttpClient, ConnectionsTheServerEndsAreReplaced) {
  HttpServer server;
  server.reply("/keep", 200, "kept");
  server.route("/end", [](Exchange& ex) {
    ex.reply(200, "ended");
    // The client gets a complete reply first and loses the connection afterwards, so the exchange
    // itself still succeeds.
    ex.close_after();
  });
  auto client = make_client();
  // The order covers each change between the two paths as well as each path following itself.
  const std::string paths[] = {"/keep", "/end", "/keep", "/keep", "/end", "/end", "/keep"};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const std::string body = path == "/keep" ? "kept" : "ended";
    auto whole = run(client.send(Request::get(server.url(path))));
    ASSERT_TRUE(whole) << whole.error().to_string();
    EXPECT_EQ(whole->body, body);
    auto streamed = run(client.send_streaming(Request::get(server.url(path))));
    ASSERT_TRUE(streamed) << streamed.error().to_string();
    // The body is read to its end before the next request, so that the connection is free to be
    // used again.
    auto rest = run(streamed->read_all());
    ASSERT_TRUE(rest) << rest.error().to_string();
    EXPECT_EQ(rest->body, body);
  }
  auto seen = server.requests();
  // Each path is requested twice in a row, whole and then streamed, which makes 14 entries for 7
  // paths.
  ASSERT_EQ(seen.size(), 2 * std::size(paths));
  for (std::size_t i = 1; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    // The previous request decides what is expected. The first /end may still use the connection
    // of the /keep before it, while the streamed /end that follows needs a new one.
    if (seen[i - 1].target == "/end") {
      EXPECT_NE(seen[i].connection, seen[i - 1].connection);
    } else {
      EXPECT_EQ(seen[i].connection, seen[i - 1].connection);  // kept alive and reused
    }
  }
}
}  // namespace
}  // namespace qavo::http::testing

// A child made by fork keeps off the connections its parent pooled.
#include <gtest/gtest.h>

#include <string>

#include "http_test_support.hpp"
#include "support/fork_child.hpp"

namespace qavo::http::testing {
namespace {

TEST(HttpFork, AChildUsesConnectionsOfItsOwnAndLeavesTheParentsAlone) {
  if (!qavo::testing::kForkedChildrenStartThreads) GTEST_SKIP() << "not under ThreadSanitizer";
  HttpServer server;
  server.route("/echo", [](Exchange& ex) { ex.reply(200, ex.request().target); });
  auto client = make_client();
  auto first = run(client.send(Request::get(server.url("/echo?parent=1"))));
  ASSERT_TRUE(first && first->body == "/echo?parent=1");

  const int child = qavo::testing::in_child([&] {
    // The inherited client refuses; one made here works.
    auto inherited = run(client.send(Request::get(server.url("/echo?inherited"))));
    if (inherited || inherited.error().to_string().find("forked") == std::string::npos) return 1;
    auto mine = run(make_client().send(Request::get(server.url("/echo?child"))));
    return mine && mine->body == "/echo?child" ? 0 : 2;
  });
  EXPECT_EQ(child, 0);

  auto second = run(client.send(Request::get(server.url("/echo?parent=2"))));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "/echo?parent=2");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].target, "/echo?child");
  // The parent's pooled connection still serves it; the child had its own.
  EXPECT_EQ(requests[2].connection, requests[0].connection);
  EXPECT_NE(requests[1].connection, requests[0].connection);
}

}  // namespace
}  // namespace qavo::http::testing

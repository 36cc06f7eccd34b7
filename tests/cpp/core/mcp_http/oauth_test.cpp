// OAuth client credentials against a scripted token endpoint
// (tests/support/http_fake.py) that records the form it is sent.
#include <gtest/gtest.h>

#include <string>

#include "mcp/oauth.hpp"
#include "platform/http/headers.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/trace/capture.hpp"
#include "support/python_server.hpp"

namespace qavo::mcp {
namespace {

// Leaves scopes, client_secret and access_token unset, so each test adds only the fields it is
// about.
OAuthConfig oauth(const std::string& token_url) {
  OAuthConfig c;
  c.token_url = token_url;
  c.client_id = "cid";
  return c;
}

// Returns the value of the first header that matches, or an empty string if none does. An absent
// header and an empty one therefore look the same to the caller.
std::string header(const json::Value& request, std::string_view name) {
  for (const auto& h : request["headers"])
    if (http::header_name_equal(std::string(h[0]), name)) return h[1];
  return "";
}

TEST(OAuthExchange, PostsTheFourFieldsAndReadsTheToken) {
  testing::PythonServer server("http_fake.py");
  // The single scripted reply has to satisfy both exchanges below. Its "mac" token type and null
  // expires_in must not make parsing fail.
  server.script(R"({"POST /token": [{"status": 200,
      "body": "{\"access_token\":\"tok\",\"token_type\":\"mac\",\"expires_in\":null,\"scope\":\"x\"}"}]})");
  OAuthConfig c = oauth(server.url() + "/token");
  c.scopes = {"read", "write"};
  auto token = rt::block_on(exchange_client_credentials(c, 5));
  ASSERT_TRUE(token) << token.error().to_string();
  EXPECT_EQ(token->access_token, "tok");
  // The second exchange swaps what is empty: no scopes, but a secret holding an ampersand, which
  // would split the form field if it were sent unencoded.
  c.scopes = {};
  c.client_secret = "s&cret";
  ASSERT_TRUE(rt::block_on(exchange_client_credentials(c, 5)));

  json::Value requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // All four fields are present even when unset, so the missing secret appears as
  // "client_secret=". The two scopes are joined by a space, which form encoding turns into "+".
  EXPECT_EQ(requests[0]["body"],
            "grant_type=client_credentials&client_id=cid&client_secret=&scope=read+write");
  EXPECT_EQ(requests[1]["body"], "grant_type=client_credentials&client_id=cid&client_secret=s%26cret&scope=");
  EXPECT_EQ(header(requests[0], "Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(header(requests[0], "Authorization"), "");
}

TEST(OAuthExchange, FailuresNameTheEndpointAndNeverTheSecrets) {
  testing::PythonServer server("http_fake.py");
  // The scheme is cut off so that user info can be put in front of the host when the token URL is
  // built in the loop. The expected messages use the plain server URL, so they match only if that
  // user info is dropped.
  const std::string host = server.url().substr(std::string("http://").size());
  struct Case {
    const char* reply;
    std::string message;
  } cases[] = {
      {R"({"status": 401, "body": "{\"error\":\"invalid_client\",\"echo\":\"sek-ret\"}"})",
       "OAuth token exchange failed at " + server.url() +
           R"(/token (HTTP 401 Unauthorized): {"error":"invalid_client","echo":"<redacted>"})"},
      {R"({"status": 200, "body": "not json"})", "Failed to parse OAuth token response"},
      {R"({"status": 200, "body": "{\"access_token\":\"tok-9\"}"})", "Failed to parse OAuth token response"},
      {R"({"status": 200, "body": "{\"access_token\":\"tok-9\",\"token_type\":\"bearer\",\"expires_in\":\"tok-9\"}"})",
       "Failed to parse OAuth token response"},
      {R"({"never": true})", "OAuth token request to " + server.url() + "/token failed"},
  };
  trace::CaptureSink capture;
  for (const Case& c : cases) {
    server.script(std::string(R"({"POST /token": [)") + c.reply + "]}");
    OAuthConfig config = oauth("http://user:pw-9@" + host + "/token");
    config.client_secret = "sek-ret";
    auto token = rt::block_on(exchange_client_credentials(config, 1));
    ASSERT_FALSE(token) << c.reply;
    EXPECT_EQ(token.error().message(), c.message) << c.reply;
    // The full error text is searched too, since the exact match above covers only message().
    const std::string all = token.error().to_string();
    for (const char* secret : {"sek-ret", "pw-9", "tok-9"})
      EXPECT_EQ(all.find(secret), std::string::npos) << all;
  }
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.message.find("sek-ret"), std::string::npos);
  }
}

TEST(OAuthConnectStep, GivenTokenMakesNoRequestAndTheEntryIsABearer) {
  // With no OAuth config the call succeeds but holds no entry, which is distinct from an error.
  McpServerConfig server;
  EXPECT_EQ(rt::block_on(authorization_entry(server)).value(), std::nullopt);
  // Nothing is expected to listen on this port, so success here shows that the given token was
  // used without a request. Clearing the token below makes the same config fail.
  server.oauth = oauth("http://127.0.0.1:1/unreachable");
  server.oauth->access_token = "given";
  auto entry = rt::block_on(authorization_entry(server));
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ(**entry, (HeaderEntry{"Authorization", "Bearer given"}));
  server.oauth->access_token.reset();
  auto failed = rt::block_on(authorization_entry(server));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "OAuth token request to http://127.0.0.1:1/unreachable failed");
}

TEST(OAuthConnectStep, ClientSecretOverPlainHttpToARemoteHostIsWarnedAbout) {
  trace::CaptureSink capture;
  // A host name with a blank fails before any connection is tried.
  OAuthConfig c = oauth("http://bad host/token");
  c.client_secret = "sek-ret";
  EXPECT_FALSE(rt::block_on(exchange_client_credentials(c, 1)));
  c.token_url = "http://127.0.0.1:1/token";
  EXPECT_FALSE(rt::block_on(exchange_client_credentials(c, 1)));
  EXPECT_EQ(capture.find("OAuth client secret sent over plain http to a host that is not loopback").size(),
            1u);
}

}  // namespace
}  // namespace qavo::mcp

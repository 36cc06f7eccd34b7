// What the JSON-RPC links share (core/src/jsonrpc): the kind of an incoming
// message, the answer to a peer's request, the id read from an overlong
// message's head, and the supervisor link's table, which never takes a
// peer's request for the response it waits for.
#include <gtest/gtest.h>

#include <string>

#include "jsonrpc/message.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/spawn.hpp"
#include "vtq/pending_replies.hpp"

namespace qavo::jsonrpc {
namespace {

TEST(JsonRpcMessage, AMessageWithAMethodIsNeverAResponse) {
  struct Case {
    const char* text;
    Kind kind;
    const char* id;  // the id's text, or "" for none
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":3,"result":{}})", Kind::Response, "3"},
      {R"({"jsonrpc":"2.0","id":"a","error":{"code":1,"message":"m"}})", Kind::Response, R"("a")"},
      {R"({"jsonrpc":"2.0","id":3,"method":"ping"})", Kind::Request, "3"},
      {R"({"id":3,"method":"ping","jsonrpc":"2.0"})", Kind::Request, "3"},
      {R"({"jsonrpc":"2.0","method":"notifications/progress"})", Kind::Notification, ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"x"})", Kind::Notification, ""},
      {R"({"jsonrpc":"1.0","id":3,"result":{}})", Kind::Invalid, "3"},
      {R"({"id":3,"result":{}})", Kind::Response, "3"},
      {R"({"jsonrpc":"2.0","result":{}})", Kind::Invalid, ""},
      {R"({"jsonrpc":"2.0","id":3,"method":7})", Kind::Invalid, "3"},
      {R"([1,2])", Kind::Invalid, ""},
  };
  for (const Case& c : cases) {
    auto doc = json::parse_node(c.text);
    ASSERT_TRUE(doc) << c.text;
    const Shape shape = classify(*doc);
    EXPECT_EQ(shape.kind, c.kind) << c.text;
    EXPECT_EQ(shape.id ? id_text(*shape.id) : "", c.id) << c.text;
  }
}

TEST(JsonRpcMessage, APeersPingIsAnsweredAndAnythingElseIsNotFound) {
  auto number = json::parse_node("7");
  auto text = json::parse_node(R"("x-1")");
  ASSERT_TRUE(number && text);
  EXPECT_EQ(answer_request(*number, "ping"), R"({"jsonrpc":"2.0","id":7,"result":{}})");
  EXPECT_EQ(answer_request(*text, "roots/list"),
            R"({"jsonrpc":"2.0","id":"x-1","error":{"code":-32601,"message":"Method not found"}})");
}

TEST(JsonRpcMessage, TheIdOfAnOverlongMessageIsReadFromItsHead) {
  struct Case {
    std::string head;
    std::optional<std::string> id;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":12,"result":{"content":[{"type":"text","text":"xxxx)", "12"},
      {R"({ "jsonrpc" : "2.0" , "id" : 12 , "result": {"te)", "12"},
      {R"({"jsonrpc":"2.0","id":"a\"b","result":{"te)", R"("a\"b")"},
      {R"({"result":{"a":[1,{"id":5}],"s":"}\"id\":9"},"id":4,"jsonrpc":"2.0"})", "4"},
      {R"({"jsonrpc":"2.0","result":{"content":"xxxxxxxx)", std::nullopt},  // the id comes after the head
      {R"({"jsonrpc":"2.0","id":1)", std::nullopt},                         // the id may go on
      {R"({"jsonrpc":"2.0","id":null,"result":1})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":{"a":1},"result":1})", std::nullopt},
      {R"(not json)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(id_in_head(c.head), c.id) << c.head;
}

}  // namespace
}  // namespace qavo::jsonrpc

namespace qavo::vtq {
namespace {

// A supervisor's request that reuses the id of a waiting request is answered
// and leaves the wait to the real response.
TEST(VtqPendingReplies, APeersRequestIsAnsweredAndNeverTakenForTheResponse) {
  PendingReplies table;
  auto [sent_tx, sent_rx] = rt::oneshot<bool>();
  auto send = [](rt::OneshotSender<bool> tx) -> rt::Task<VtqResult<void>> {
    (void)tx.send(true);
    co_return VtqResult<void>{};
  };
  auto outcome =
      rt::block_on([&]() -> rt::Task<std::pair<std::optional<std::string>, VtqResult<VtqResponse>>> {
        auto waiting = rt::spawn(table.exchange("r-1", send(std::move(sent_tx)), std::chrono::seconds(20)));
        (void)co_await sent_rx.recv();
        auto answer = table.deliver(R"({"jsonrpc":"2.0","id":"r-1","method":"ping"})");
        EXPECT_FALSE(table.deliver(R"({"jsonrpc":"2.0","method":"note"})"));
        EXPECT_EQ(table.size(), 1u);
        EXPECT_FALSE(table.deliver(R"({"jsonrpc":"2.0","id":"r-1","result":{"ok":true}})"));
        auto got = co_await waiting.join();
        co_return std::pair{answer, got ? std::move(*got) : std::unexpected(VtqError::connection_closed())};
      }());
  EXPECT_EQ(outcome.first, std::optional<std::string>(R"({"jsonrpc":"2.0","id":"r-1","result":{}})"));
  ASSERT_TRUE(outcome.second);
  ASSERT_TRUE(outcome.second->result);
  EXPECT_EQ(*outcome.second->result, (json::Value{{"ok", true}}));
}

}  // namespace
}  // namespace qavo::vtq

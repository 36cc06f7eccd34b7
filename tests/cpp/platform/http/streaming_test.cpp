// Streamed bodies: pieces as they arrive, back-pressure, the receiver going
// away, cancelled waits and time limits.
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <thread>

#include "http_test_support.hpp"
#include "platform/runtime/spawn.hpp"

namespace qavo::http::testing {
namespace {

// Reads pieces until at least `n` bytes have come (the network may cut a
// piece of the server's in two).
std::string read_bytes(StreamingResponse& resp, std::size_t n) {
  std::string got;
  while (got.size() < n) {
    auto piece = run(resp.next_chunk());
    if (!piece || !*piece) break;
    EXPECT_FALSE((*piece)->empty());
    got += **piece;
  }
  return got;
}

// Byte i of a patterned body.
char pattern(std::size_t i) { return static_cast<char>('a' + i % 23); }

TEST(HttpStreaming, HeadAndPiecesArriveAsTheServerSendsThem) {
  HttpServer server;
  auto head_seen = server.gate();
  auto go = server.gate();
  server.route("/events", [=](Exchange& ex) {
    ex.begin_chunked(200, {{"Content-Type", "text/event-stream"}});
    // Nothing of the body is sent before the test has the head, nor the
    // second piece before it has read the first.
    if (!ex.wait(head_seen)) return;
    ex.chunk("data: one\n\n");
    if (!ex.wait(go)) return;
    ex.chunk("data: two\n\n");
    ex.end_chunked();
  });
  auto client = make_client();
  auto resp = run(client.send_streaming(Request::post(server.url("/events"), RequestBody::json("{}"))));
  ASSERT_TRUE(resp) << resp.error().to_string();
  EXPECT_EQ(resp->status(), 200);
  EXPECT_EQ(resp->headers().get("content-type"), "text/event-stream");
  head_seen.open();
  EXPECT_EQ(read_bytes(*resp, 11), "data: one\n\n");
  go.open();
  EXPECT_EQ(read_bytes(*resp, 11), "data: two\n\n");
  EXPECT_FALSE(run(resp->next_chunk()));
  EXPECT_FALSE(run(resp->next_chunk()));  // the end stays the end
}

TEST(HttpStreaming, AnEmptyBodyEndsAtOnce) {
  HttpServer server;
  server.reply("/empty", 204, "");
  auto resp = run(make_client().send_streaming(Request::get(server.url("/empty"))));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status(), 204);
  EXPECT_FALSE(run(resp->next_chunk()));
}

TEST(HttpStreaming, DroppingTheResponseClosesTheConnection) {
  HttpServer server;
  auto closed_reading = server.gate();
  auto closed_unread = server.gate();
  server.route("/read", [=](Exchange& ex) {
    ex.begin_chunked(200);
    ex.chunk("first");
    if (ex.wait_client_close()) closed_reading.open();
  });
  server.route("/unread", [=](Exchange& ex) {
    ex.begin_chunked(200);
    if (ex.wait_client_close()) closed_unread.open();
  });
  auto client = make_client();
  {
    auto resp = run(client.send_streaming(Request::get(server.url("/read"))));
    ASSERT_TRUE(resp);
    EXPECT_EQ(read_bytes(*resp, 5), "first");
  }
  EXPECT_TRUE(closed_reading.wait_for());
  {
    auto resp = run(client.send_streaming(Request::get(server.url("/unread"))));
    ASSERT_TRUE(resp);
  }
  EXPECT_TRUE(closed_unread.wait_for());
  // A transfer paused by back-pressure is closed too: the server's writes
  // start failing once the client has gone.
  auto writes_failed = server.gate();
  server.route("/endless", [=](Exchange& ex) {
    ex.begin_chunked(200);
    const std::string piece(64 * 1024, 'x');
    while (ex.chunk(piece)) {
    }
    writes_failed.open();
  });
  ClientOptions small;
  small.max_buffered_bytes = 1024;
  {
    auto resp = run(make_client(small).send_streaming(Request::get(server.url("/endless"))));
    ASSERT_TRUE(resp);
    std::string got = read_bytes(*resp, 1024);
    EXPECT_GE(got.size(), 1024u);
    EXPECT_EQ(got.find_first_not_of('x'), std::string::npos);
  }
  EXPECT_TRUE(writes_failed.wait_for());
  // The pool is not left with a broken connection: the next request works.
  server.reply("/ok", 200, "ok");
  auto after = run(client.send(Request::get(server.url("/ok"))));
  ASSERT_TRUE(after) << after.error().to_string();
  EXPECT_EQ(after->body, "ok");
}

// An answer whose reader has what it wanted before the body ends leaves the
// rest to the transfer: its connection serves the next request instead of
// being closed, as long as the rest is short and the exchange has a limit.
TEST(HttpStreaming, ADiscardedRestKeepsTheConnectionOnlyWhenBounded) {
  struct Case {
    const char* name;
    bool time_limit;
    const char* path;
    bool kept;
  };
  for (Case c : {Case{"short rest", true, "/short", true}, Case{"no time limit", false, "/short", false},
                 Case{"endless rest", true, "/endless", false}}) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    auto go = server.gate();
    auto closed = server.gate();
    server.route("/short", [=](Exchange& ex) {
      ex.begin_chunked(200, {{"Content-Type", "text/event-stream"}});
      ex.chunk("data: one\n\n");
      if (c.kept) {
        if (!ex.wait(go)) return;
        ex.chunk(std::string(200, 'x'));
        ex.end_chunked();
      } else if (ex.wait_client_close()) {
        closed.open();
      }
    });
    server.route("/endless", [=](Exchange& ex) {
      ex.begin_chunked(200, {{"Content-Type", "text/event-stream"}});
      ex.chunk("data: one\n\n");
      if (!ex.wait(go)) return;
      const std::string piece(64 * 1024, 'x');
      while (ex.chunk(piece)) {
      }
      closed.open();
    });
    server.reply("/ok", 200, "ok");
    ClientOptions opts;
    if (c.time_limit) opts.total_timeout = kBound;
    auto client = make_client(opts);
    {
      auto resp = run(client.send_streaming(Request::get(server.url(c.path))));
      ASSERT_TRUE(resp) << resp.error().to_string();
      EXPECT_EQ(read_bytes(*resp, 11), "data: one\n\n");
      resp->discard_rest();
    }
    go.open();
    if (!c.kept) {
      EXPECT_TRUE(closed.wait_for());
      continue;
    }
    // The rest is read on the transfer's own time: until then a request
    // may take a new connection, after it the first one is free again.
    bool reused = false;
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (!reused && std::chrono::steady_clock::now() < until) {
      auto ok = run(client.send(Request::get(server.url("/ok"))));
      ASSERT_TRUE(ok) << ok.error().to_string();
      reused = server.requests().back().connection == 1;
    }
    EXPECT_TRUE(reused);
  }
}

TEST(HttpStreaming, CancelledWaitsAbandonTheTransfer) {
  HttpServer server;
  auto whole_closed = server.gate();
  auto head_closed = server.gate();
  server.route("/whole", [=](Exchange& ex) {
    if (ex.wait_client_close()) whole_closed.open();
  });
  server.route("/head", [=](Exchange& ex) {
    if (ex.wait_client_close()) head_closed.open();
  });
  auto client = make_client();
  auto whole =
      run(rt::timeout(std::chrono::milliseconds(50), client.send(Request::get(server.url("/whole")))));
  EXPECT_FALSE(whole);  // Elapsed
  EXPECT_TRUE(whole_closed.wait_for());
  auto head = run(
      rt::timeout(std::chrono::milliseconds(50), client.send_streaming(Request::get(server.url("/head")))));
  EXPECT_FALSE(head);
  EXPECT_TRUE(head_closed.wait_for());

  // Through a cancellation token too.
  rt::CancellationToken token;
  auto stalled_closed = server.gate();
  server.route("/token", [=](Exchange& ex) {
    if (ex.wait_client_close()) stalled_closed.open();
  });
  auto call = rt::spawn(rt::with_cancel(token, client.send(Request::get(server.url("/token")))));
  ASSERT_TRUE(server.wait_for_requests(3));
  token.cancel();
  auto joined = run(call.join());
  ASSERT_TRUE(joined);
  EXPECT_FALSE(*joined);  // Cancelled
  EXPECT_TRUE(stalled_closed.wait_for());
}

// A body the caller shares is sent from its own bytes, again when a
// redirect resends it, and held by the exchange until its transfer is gone:
// past the head of a streamed reply, and past a cancelled wait.
TEST(HttpStreaming, ASharedBodyIsHeldUntilItsTransferEnds) {
  HttpServer server;
  auto go = server.gate();
  server.redirect("/moved", 307, "/events");
  server.route("/events", [=](Exchange& ex) {
    ex.begin_chunked(200);
    ex.chunk("a");
    if (ex.wait(go)) ex.chunk("b");
    ex.end_chunked();
  });
  auto closed = server.gate();
  server.route("/silent", [=](Exchange& ex) {
    if (ex.wait_client_close()) closed.open();
  });
  ClientOptions follow;
  follow.follow_redirects = true;
  auto client = make_client(follow);
  std::string text = R"({"pad":")";
  for (std::size_t i = 0; i < 256 * 1024; ++i) text += pattern(i);
  text += R"("})";
  const auto body = std::make_shared<const std::string>(std::move(text));

  auto resp = run(client.send_streaming(Request::post(server.url("/moved"), RequestBody::json(body))));
  ASSERT_TRUE(resp) << resp.error().to_string();
  EXPECT_EQ(body.use_count(), 2);  // the transfer runs on after the head
  go.open();
  EXPECT_EQ(read_bytes(*resp, 2), "ab");
  EXPECT_FALSE(run(resp->next_chunk()));
  EXPECT_EQ(body.use_count(), 1);  // let go before the end was delivered
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST") << r.target;
    EXPECT_TRUE(r.body == *body) << r.target;
    EXPECT_EQ(r.header("content-type"), "application/json") << r.target;
  }

  rt::CancellationToken token;
  auto call = rt::spawn(rt::with_cancel(
      token, client.send_streaming(Request::post(server.url("/silent"), RequestBody::json(body)))));
  ASSERT_TRUE(server.wait_for_requests(3));
  token.cancel();
  auto joined = run(call.join());
  ASSERT_TRUE(joined);
  EXPECT_FALSE(*joined);  // Cancelled
  EXPECT_TRUE(closed.wait_for());
  // The abandoned transfer goes on the transfer thread: waited for, bounded.
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (body.use_count() > 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(body.use_count(), 1);
  EXPECT_TRUE(server.requests()[2].body == *body);
}

TEST(HttpStreaming, ACancelledPieceWaitLosesNothing) {
  HttpServer server;
  auto go = server.gate();
  server.route("/s", [=](Exchange& ex) {
    ex.begin_chunked(200);
    ex.chunk("a");
    if (!ex.wait(go)) return;
    ex.chunk("b");
    ex.end_chunked();
  });
  auto resp = run(make_client().send_streaming(Request::get(server.url("/s"))));
  ASSERT_TRUE(resp);
  EXPECT_EQ(read_bytes(*resp, 1), "a");
  EXPECT_FALSE(run(rt::timeout(std::chrono::milliseconds(30), resp->next_chunk())));
  go.open();
  EXPECT_EQ(read_bytes(*resp, 1), "b");
  EXPECT_FALSE(run(resp->next_chunk()));
}

TEST(HttpStreaming, BackPressurePausesAndResumesWithoutLoss) {
  struct Case {
    std::size_t bound;
    std::size_t body;
    bool check_held_back;  // the body is far larger than every buffer on the way
  };
  for (Case c : {Case{1, 1 << 20, false}, Case{16 * 1024, 32 << 20, true}}) {
    SCOPED_TRACE(c.bound);
    HttpServer server;
    auto all_written = server.gate();
    server.route("/big", [=](Exchange& ex) {
      ex.begin_chunked(200);
      std::string piece;
      for (std::size_t at = 0; at < c.body;) {
        piece.clear();
        for (std::size_t i = 0; i < 64 * 1024 && at < c.body; ++i, ++at) piece += pattern(at);
        if (!ex.chunk(piece)) return;
      }
      ex.end_chunked();
      all_written.open();
    });
    ClientOptions opts;
    opts.max_buffered_bytes = c.bound;
    auto resp = run(make_client(opts).send_streaming(Request::get(server.url("/big"))));
    ASSERT_TRUE(resp);
    std::string got = read_bytes(*resp, 1);
    if (c.check_held_back) {
      // A reader that takes nothing holds the server back: without the
      // pause the whole body would be read ahead into memory.
      EXPECT_FALSE(all_written.wait_for(std::chrono::milliseconds(200)));
    }
    for (;;) {
      auto piece = run(resp->next_chunk());
      if (!piece) break;
      ASSERT_TRUE(*piece) << piece->error().to_string();
      got += **piece;
    }
    ASSERT_EQ(got.size(), c.body);
    std::size_t bad = 0;
    for (std::size_t i = 0; i < got.size(); ++i) bad += got[i] != pattern(i);
    EXPECT_EQ(bad, 0u);
    EXPECT_TRUE(all_written.wait_for());
  }
}

TEST(HttpStreaming, TimeLimitCoversTheStreamedBody) {
  HttpServer server;
  server.route("/slow", [](Exchange& ex) {
    ex.begin_chunked(200);
    ex.chunk("start");
    ex.wait_client_close();
  });
  ClientOptions opts;
  opts.total_timeout = std::chrono::milliseconds(300);
  auto resp = run(make_client(opts).send_streaming(Request::get(server.url("/slow"))));
  ASSERT_TRUE(resp) << resp.error().to_string();
  EXPECT_EQ(read_bytes(*resp, 5), "start");
  auto failed = run(resp->next_chunk());
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_NE(failed->error().to_string().find("timed out"), std::string::npos) << failed->error().to_string();
  EXPECT_FALSE(run(resp->next_chunk()));
}

TEST(HttpStreaming, ABodyCutShortEndsWithAnError) {
  HttpServer server;
  server.route("/cut", [](Exchange& ex) {
    ex.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    ex.close_after();
  });
  auto client = make_client();
  auto resp = run(client.send_streaming(Request::get(server.url("/cut"))));
  ASSERT_TRUE(resp);
  EXPECT_EQ(read_bytes(*resp, 10), "0123456789");
  auto failed = run(resp->next_chunk());
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_NE(failed->error().to_string().find("90 bytes remaining"), std::string::npos)
      << failed->error().to_string();
  EXPECT_FALSE(run(resp->next_chunk()));

  // The whole-response call reports the same failure as an error.
  auto whole = run(client.send(Request::get(server.url("/cut"))));
  ASSERT_FALSE(whole);
  EXPECT_NE(whole.error().to_string().find("90 bytes remaining"), std::string::npos);
}

// A head held back for its body (head_with_body) is handed over with the
// first piece, with an empty body's end, or before how a body cut short
// ended: the caller sees what it sees without the option.
TEST(HttpStreaming, AHeadHeldBackForItsBodyChangesNothingSeen) {
  HttpServer server;
  const std::vector<Gate> go = {server.gate(), server.gate()};  // one per round
  server.route("/events", [=](Exchange& ex) {
    ex.begin_chunked(200, {{"Content-Type", "text/event-stream"}});
    ex.chunk("data: one\n\n");
    if (!ex.wait(go[ex.request().target == "/events?round=1"])) return;
    ex.chunk("data: two\n\n");
    ex.end_chunked();
  });
  server.reply("/empty", 204, "");
  server.route("/headless", [](Exchange& ex) {
    ex.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    ex.close_after();
  });
  for (int round : {0, 1}) {
    const bool held = round == 1;
    SCOPED_TRACE(held ? "held back" : "on its own");
    ClientOptions opts;
    opts.head_with_body = held;
    auto client = make_client(opts);
    auto events =
        run(client.send_streaming(Request::get(server.url("/events?round=" + std::to_string(round)))));
    ASSERT_TRUE(events) << events.error().to_string();
    EXPECT_EQ(events->status(), 200);
    EXPECT_EQ(events->headers().get("content-type"), "text/event-stream");
    EXPECT_EQ(read_bytes(*events, 11), "data: one\n\n");
    go[round].open();
    EXPECT_EQ(read_bytes(*events, 11), "data: two\n\n");
    EXPECT_FALSE(run(events->next_chunk()));

    auto empty = run(client.send_streaming(Request::get(server.url("/empty"))));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status(), 204);
    EXPECT_FALSE(run(empty->next_chunk()));

    auto cut = run(client.send_streaming(Request::get(server.url("/headless"))));
    ASSERT_TRUE(cut) << cut.error().to_string();
    EXPECT_EQ(cut->status(), 200);
    auto failed = run(cut->next_chunk());
    ASSERT_TRUE(failed);
    ASSERT_FALSE(*failed);
    EXPECT_NE(failed->error().to_string().find("100 bytes remaining"), std::string::npos)
        << failed->error().to_string();
  }
}

rt::Task<Expected<Response>> read_elsewhere(StreamingResponse resp) { co_return co_await resp.read_all(); }

TEST(HttpStreaming, TheResponseMovesToAnotherTask) {
  HttpServer server;
  auto go = server.gate();
  server.route("/s", [=](Exchange& ex) {
    ex.begin_chunked(200);
    if (!ex.wait(go)) return;
    ex.chunk("handed over");
    ex.end_chunked();
  });
  auto resp = run(make_client().send_streaming(Request::get(server.url("/s"))));
  ASSERT_TRUE(resp);
  auto reader = rt::spawn(read_elsewhere(std::move(*resp)));
  go.open();
  auto joined = run(reader.join());
  ASSERT_TRUE(joined);
  ASSERT_TRUE(*joined);
  EXPECT_EQ((*joined)->body, "handed over");
}

}  // namespace
}  // namespace qavo::http::testing

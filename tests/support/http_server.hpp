#pragma once
// A loopback HTTP/1.1 server for tests: 127.0.0.1 on a free port, a table of
// routes, and a record of every request it received. Each connection is
// served on a thread of its own, so a handler may block: wait on a Gate that
// the test opens, wait until the client goes away, stream a body piece by
// piece. Destroying the server stops everything it runs, blocked handlers
// included.
//
//   qavo::testing::HttpServer server;
//   auto go = server.gate();
//   server.route("/events", [go](auto& ex) {
//     ex.begin_chunked(200, {{"Content-Type", "text/event-stream"}});
//     ex.chunk("data: 1\n\n");
//     if (ex.wait(go)) ex.chunk("data: 2\n\n");
//     ex.end_chunked();
//   });
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qavo::testing {

// Upper bound of every wait of a test on the server; reaching it is a failure.
inline constexpr std::chrono::milliseconds kServerWaitBound = std::chrono::seconds(20);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ServerCore;

// A latch bound to one server: opened once, by a test or by a handler. Waits
// end when it opens or the server stops. Copies share the latch.
class Gate {
 public:
  void open() const;
  bool is_open() const;
  // For the test thread: true when the gate opened within `bound`.
  bool wait_for(std::chrono::milliseconds bound = kServerWaitBound) const;

 private:
  friend class HttpServer;
  friend class Exchange;
  struct State;
  Gate(std::shared_ptr<ServerCore> core, std::shared_ptr<State> state)
      : core_(std::move(core)), state_(std::move(state)) {}
  std::shared_ptr<ServerCore> core_;
  std::shared_ptr<State> state_;
};

struct ReceivedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  HeaderList headers;  // in the order received
  std::string body;
  std::size_t connection = 0;  // 1 for the first connection accepted, and so on

  // The first field of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // How many fields of that name arrived.
  std::size_t header_count(std::string_view name) const;
  std::string path() const;  // the target without its query
};

// One request being answered, on its connection's thread. Writes give false
// once the client has gone.
class Exchange {
 public:
  const ReceivedRequest& request() const { return request_; }

  // A whole response with Content-Length.
  bool reply(unsigned status, std::string body = {}, const HeaderList& headers = {});
  // A response whose body follows in chunks (chunked transfer encoding).
  bool begin_chunked(unsigned status, const HeaderList& headers = {});
  bool chunk(std::string_view data);
  bool end_chunked();
  // Bytes written as they are, for heads and bodies no helper makes.
  bool write_raw(std::string_view bytes);

  // Blocks until `gate` opens (true) or the server stops (false).
  bool wait(const Gate& gate);
  // Blocks until the client closes the connection (true) or the server stops
  // (false). The connection is closed afterwards.
  bool wait_client_close();
  // Closes the connection once the handler returns.
  void close_after() { close_ = true; }

 private:
  friend class HttpServer;
  struct Io;
  Exchange(Io& io, ReceivedRequest request) : io_(io), request_(std::move(request)) {}
  Io& io_;
  ReceivedRequest request_;
  bool replied_ = false;
  bool close_ = false;
};

using Handler = std::function<void(Exchange&)>;

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path_and_query`.
  std::string url(std::string_view path_and_query = "/") const;

  // Answers requests for `path` (any method; the query is not compared).
  // Requests without a route get 404.
  void route(std::string path, Handler handler);
  // Shorthands: a fixed response; a redirect; no answer until the client or
  // the server goes.
  void reply(std::string path, unsigned status, std::string body, HeaderList headers = {});
  void redirect(std::string path, unsigned status, std::string location);
  void stall(std::string path);

  // A new gate bound to this server.
  Gate gate() const;

  std::vector<ReceivedRequest> requests() const;
  std::size_t connection_count() const;
  // True once at least `n` requests arrived, within `bound`.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds bound = kServerWaitBound) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<ServerCore> core_;
  std::uint16_t port_ = 0;
};

}  // namespace qavo::testing

/*
 * Serves HTTP on loopback with one thread that accepts connections and one further thread for each
 * connection. A connection's thread reads a request, records it, copies the handler of its path
 * and runs it on an Exchange that writes straight to the socket. Routes, records, gates and the
 * stopping flag share one mutex and one condition variable, so a single notification reaches every
 * kind of waiter. Stopping sets the flag first, then ends accepting, then wakes blocked sockets,
 * then joins the threads.
 */
#include "support/http_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace qavo::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// Shared by the server and its gates, so a gate that outlives the server still has a valid mutex
// to lock. Waiters with different conditions sleep on the one cv, which is why changes use
// notify_all rather than notify_one.
struct ServerCore {
  std::mutex mu;
  std::condition_variable cv;  // every change below is notified here
  bool stopping = false;
  std::map<std::string, Handler> routes;
  std::vector<ReceivedRequest> requests;
  std::size_t connections = 0;
};

struct Gate::State {
  bool open = false;  // under the core's mutex
};

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Without a '?' find gives npos and substr keeps the whole target; "/a?x=1" gives "/a".
std::string path_of(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

}  // namespace

// ---- Gate

void Gate::open() const {
  std::lock_guard lock(core_->mu);
  state_->open = true;
  core_->cv.notify_all();
}

bool Gate::is_open() const {
  std::lock_guard lock(core_->mu);
  return state_->open;
}

bool Gate::wait_for(std::chrono::milliseconds bound) const {
  std::unique_lock lock(core_->mu);
  // Stopping also ends the wait, but the result is the gate's own state, so a stop without an
  // opening gives false.
  core_->cv.wait_for(lock, bound, [&] { return state_->open || core_->stopping; });
  return state_->open;
}

// ---- ReceivedRequest

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) return v;
  }
  return std::nullopt;
}

std::size_t ReceivedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); }));
}

std::string ReceivedRequest::path() const { return path_of(target); }

// ---- Exchange

struct Exchange::Io {
  tcp::socket& socket;
  ServerCore& core;
  bool keep_alive = true;
};

bool Exchange::reply(unsigned status, std::string body, const HeaderList& headers) {
  replied_ = true;
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
  for (const auto& [n, v] : headers) res.insert(n, v);
  res.body() = std::move(body);
  res.keep_alive(io_.keep_alive);
  // Sets Content-Length from the body, so it has to come after the body is assigned.
  res.prepare_payload();
  beast::error_code ec;
  bhttp::write(io_.socket, res, ec);
  return !ec;
}

bool Exchange::begin_chunked(unsigned status, const HeaderList& headers) {
  replied_ = true;
  bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status), 11};
  for (const auto& [n, v] : headers) res.insert(n, v);
  res.keep_alive(io_.keep_alive);
  res.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> sr{res};
  beast::error_code ec;
  // Sends the head alone; the body is left to chunk and end_chunked.
  bhttp::write_header(io_.socket, sr, ec);
  return !ec;
}

bool Exchange::chunk(std::string_view data) {
  if (data.empty()) return true;  // an empty chunk would end the body
  beast::error_code ec;
  net::write(io_.socket, bhttp::make_chunk(net::buffer(data.data(), data.size())), ec);
  return !ec;
}

bool Exchange::end_chunked() {
  beast::error_code ec;
  net::write(io_.socket, bhttp::make_chunk_last(), ec);
  return !ec;
}

bool Exchange::write_raw(std::string_view bytes) {
  // Counts as the reply even for a partial head; otherwise serve would add a 500 after these
  // bytes.
  replied_ = true;
  beast::error_code ec;
  net::write(io_.socket, net::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

bool Exchange::wait(const Gate& gate) {
  std::unique_lock lock(gate.core_->mu);
  gate.core_->cv.wait(lock, [&] { return gate.state_->open || gate.core_->stopping; });
  return gate.state_->open;
}

bool Exchange::wait_client_close() {
  close_ = true;
  replied_ = true;
  // The client sends nothing more on this connection, so a read ends only
  // when it closes, or when the server shuts the socket down to stop.
  char byte;
  beast::error_code ec;
  while (!ec) io_.socket.read_some(net::buffer(&byte, 1), ec);
  // The destructor sets stopping before it shuts sockets down, so a read ended by the server finds
  // the flag set here and gives false.
  std::lock_guard lock(io_.core.mu);
  return !io_.core.stopping;
}

// ---- HttpServer

struct Connection {
  // The descriptor is copied out so that the destructor can shut it down without touching the
  // socket object, which the connection's thread may be using. It is initialised from the member
  // socket, so socket must stay declared first.
  explicit Connection(tcp::socket s) : socket(std::move(s)), fd(socket.native_handle()) {}
  tcp::socket socket;
  int fd;
  bool closed = false;  // under Impl::conn_mu
  std::thread thread;
};

struct HttpServer::Impl {
  explicit Impl(std::shared_ptr<ServerCore> c) : core(std::move(c)) {}

  void accept_next() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;  // closed: the server stops
      std::size_t index;
      {
        std::lock_guard lock(core->mu);
        // Counted before the thread starts, and incremented first, so the first connection gets 1.
        index = ++core->connections;
        core->cv.notify_all();
      }
      // Held while the thread is stored, and serve takes the same lock to finish, so a short
      // connection cannot be marked closed before its thread member is set. The unique_ptr keeps
      // the Connection in place when the vector grows, since the thread holds a reference to it.
      std::lock_guard lock(conn_mu);
      auto& c = *connections.emplace_back(std::make_unique<Connection>(std::move(socket)));
      c.thread = std::thread([this, &c, index] { serve(c, index); });
      accept_next();
    });
  }

  void serve(Connection& c, std::size_t index) {
    // Lives as long as the connection: a read may take in bytes of the next request, which the
    // next round then parses. The parser is made anew because it handles one message.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      beast::error_code ec;
      bhttp::read(c.socket, buffer, parser, ec);
      if (ec) break;
      auto& req = parser.get();
      ReceivedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (const auto& f : req)
        rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      rec.body = std::move(req.body());
      rec.connection = index;
      Handler handler;
      {
        std::lock_guard lock(core->mu);
        core->requests.push_back(rec);
        core->cv.notify_all();
        // The handler is copied so that it runs without the lock. It may then open a gate, wait on
        // one or call route, all of which lock this same mutex.
        if (auto it = core->routes.find(rec.path()); it != core->routes.end()) handler = it->second;
      }
      Exchange::Io io{c.socket, *core, req.keep_alive()};
      Exchange ex(io, std::move(rec));
      try {
        if (handler) {
          handler(ex);
        } else {
          ex.reply(404, "no route");
        }
        if (!ex.replied_) ex.reply(500, "the handler gave no reply");
      } catch (...) {
        // An exception leaving the thread's function would end the process, so it closes this
        // connection instead.
        break;
      }
      if (ex.close_ || !io.keep_alive) break;
    }
    // Closing and marking happen under one lock, so the destructor sees either an open descriptor
    // or closed set, and never shuts down a number that was reused.
    std::lock_guard lock(conn_mu);
    beast::error_code ignored;
    c.socket.shutdown(tcp::socket::shutdown_both, ignored);
    c.socket.close(ignored);
    c.closed = true;
  }

  std::shared_ptr<ServerCore> core;
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::thread io_thread;
  std::mutex conn_mu;
  std::vector<std::unique_ptr<Connection>> connections;  // under conn_mu
};

HttpServer::HttpServer() : core_(std::make_shared<ServerCore>()) {
  impl_ = std::make_unique<Impl>(core_);
  // Port 0 lets the system choose a free port, which can be read back only after bind.
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts, because run returns at once when the context has no work.
  impl_->accept_next();
  impl_->io_thread = std::thread([this] { impl_->io.run(); });
}

HttpServer::~HttpServer() {
  {
    std::lock_guard lock(core_->mu);
    core_->stopping = true;
    core_->cv.notify_all();
  }
  // The acceptor is closed on the io thread, which is the one using it. The pending accept then
  // ends with an error and is not renewed, so run is out of work and the join below returns.
  net::post(impl_->io, [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
  });
  impl_->io_thread.join();
  {
    // Wakes handlers blocked on their socket; the descriptors stay open
    // until their own thread closes them, so none can be a reused number.
    std::lock_guard lock(impl_->conn_mu);
    for (auto& c : impl_->connections) {
      if (!c->closed) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  // No lock is taken: the io thread has ended, so the vector no longer changes, and serve needs
  // conn_mu to finish, so holding it while joining would deadlock.
  for (auto& c : impl_->connections) c->thread.join();
  // Handlers may hold gates, which hold the core: break that cycle.
  std::map<std::string, Handler> routes;
  {
    std::lock_guard lock(core_->mu);
    // Swapped into a local declared outside the lock's scope, so the handlers and what they
    // captured are destroyed after the mutex is released.
    routes.swap(core_->routes);
  }
}

std::string HttpServer::url(std::string_view path_and_query) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path_and_query);
}

void HttpServer::route(std::string path, Handler handler) {
  std::lock_guard lock(core_->mu);
  // A later route for the same path replaces the earlier one; requests already being answered keep
  // their copy.
  core_->routes[std::move(path)] = std::move(handler);
}

void HttpServer::reply(std::string path, unsigned status, std::string body, HeaderList headers) {
  route(std::move(path), [status, body = std::move(body), headers = std::move(headers)](Exchange& ex) {
    ex.reply(status, body, headers);
  });
}

void HttpServer::redirect(std::string path, unsigned status, std::string location) {
  reply(std::move(path), status, "redirecting", {{"Location", std::move(location)}});
}

void HttpServer::stall(std::string path) {
  route(std::move(path), [](Exchange& ex) { ex.wait_client_close(); });
}

Gate HttpServer::gate() const { return Gate(core_, std::make_shared<Gate::State>()); }

std::vector<ReceivedRequest> HttpServer::requests() const {
  std::lock_guard lock(core_->mu);
  return core_->requests;
}

std::size_t HttpServer::connection_count() const {
  std::lock_guard lock(core_->mu);
  return core_->connections;
}

bool HttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(core_->mu);
  // Counts from the server's start, not from this call: with three requests recorded, waiting for
  // two returns at once.
  return core_->cv.wait_for(lock, bound, [&] { return core_->requests.size() >= n; });
}

}  // namespace qavo::testing

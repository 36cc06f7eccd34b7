// The model-call part of one agent run, whole: the chat-completions client
// sends the run's two streamed requests (the prompt with the built-in tools;
// then the model's read call and its result added) over loopback to a small
// blocking server that answers as the Python benchmarks' mock does (a tool
// call, then the text "done"), and reads each reply to its Done in the
// calling coroutine, as the agent loop does. Beside it, the same requests
// and replies over a plain blocking socket: what the bytes alone cost.
//
// The figure is the process's CPU per run (the server's thread included on
// both sides, and it does the same work for both). Under callgrind, set
// EXCHANGE_RUNS=N to skip Google Benchmark: N runs after a warm-up, with the
// counters zeroed before them and dumped after, so the instructions of N
// runs are the dump's total.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_checks.hpp"
#include "llm/openai/client.hpp"
#include "llm/openai/request.hpp"
#include "platform/runtime/runtime.hpp"
#include "tools/builtin/register.hpp"

namespace {

using namespace qavo;
using bench::builtin_tools;
using bench::require;

// ---- the run's requests --------------------------------------------------------

std::string file_text() {
  std::string out;
  for (int i = 0; i < 30; ++i) out += "line " + std::to_string(i) + " of the small file\n";
  return out;
}

struct Run {
  std::vector<llm::ToolDefinition> tools = builtin_tools();
  std::optional<std::string> system = "You are a coding assistant.";
  std::vector<llm::Message> first{llm::Message::user("Read the file, run 7.")};
  std::vector<llm::Message> second = [this] {
    std::vector<llm::Message> out = first;
    llm::Message call{"assistant", {}, std::nullopt};
    call.content.emplace_back(
        llm::ContentBlock::ToolUse{"call-1", "read", json::Value{{"file_path", "/tmp/work/small.txt"}}});
    out.push_back(std::move(call));
    out.push_back(llm::Message::tool_result("call-1", file_text(), false));
    return out;
  }();
};

const Run& run_fixture() {
  static const Run r;
  return r;
}

// ---- the replies -----------------------------------------------------------------

std::string framed(std::string_view data) {
  char size[32];
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size, static_cast<std::size_t>(n)) + std::string(data) + "\r\n";
}

std::string event(std::string_view choices, std::string_view extra = {}) {
  return "data: {\"id\":\"call-1\",\"object\":\"chat.completion.chunk\",\"created\":0,\"model\":"
         "\"bench-model\",\"choices\":" +
         std::string(choices) + std::string(extra) + "}\n\n";
}

// The mock's streamed reply: a call of "read", or the text "done".
std::string streamed_reply(bool tool_turn) {
  std::vector<std::string> events;
  if (tool_turn) {
    events.push_back(event(
        R"([{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"call-1","type":"function",)"
        R"("function":{"name":"read","arguments":"{\"file_path\": \"/tmp/work/small.txt\"}"}}]},)"
        R"("finish_reason":null}])"));
    events.push_back(event(R"([{"index":0,"delta":{},"finish_reason":"tool_calls"}])"));
  } else {
    events.push_back(
        event(R"([{"index":0,"delta":{"role":"assistant","content":"done"},"finish_reason":null}])"));
    events.push_back(event(R"([{"index":0,"delta":{},"finish_reason":"stop"}])"));
  }
  events.push_back(event("[]", R"(,"usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15})"));
  events.push_back("data: [DONE]\n\n");
  std::string out =
      "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n";
  for (const std::string& e : events) out += framed(e);
  return out + "0\r\n\r\n";
}

// ---- the server --------------------------------------------------------------------

// Reads one request (head, then a body of Content-Length bytes) from `fd`
// into `buf`; false once the peer has gone.
bool read_request(int fd, std::string& buf, std::string& body) {
  std::size_t head_end;
  char chunk[65536];
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  std::size_t length = 0;
  std::string head = buf.substr(0, head_end);
  std::ranges::transform(head, head.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (auto at = head.find("content-length:"); at != std::string::npos)
    length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
  const std::size_t total = head_end + 4 + length;
  while (buf.size() < total) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  body = buf.substr(head_end + 4, length);
  buf.erase(0, total);
  return true;
}

// Answers each request on a connection of its own thread: a tool call when
// the conversation does not yet hold a tool result, "done" when it does.
class Server {
 public:
  Server() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    require(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    require(::listen(listener_, 16) == 0, "listen");
    accepter_ = std::thread([this] { accept_loop(); });
  }
  ~Server() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    accepter_.join();
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    for (std::thread& t : threads_) t.join();
    for (int fd : connections_) ::close(fd);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // How many requests were answered, once `expected` were or after a bound:
  // the count moves just after a reply's last write, which the client may
  // have read already.
  std::size_t answered(std::size_t expected) const {
    for (int i = 0; i < 2000 && answered_.load() < expected; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return answered_.load();
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      connections_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    std::string buf, body;
    while (read_request(fd, buf, body)) {
      const std::string& reply =
          body.find("\"role\":\"tool\"") == std::string::npos ? tool_turn_ : text_turn_;
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) return;
      answered_.fetch_add(1);
    }
  }

  const std::string tool_turn_ = streamed_reply(true), text_turn_ = streamed_reply(false);
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> answered_{0};
  std::thread accepter_;
  std::vector<int> connections_;  // the accepter's until it is joined
  std::vector<std::thread> threads_;
};

// ---- the client's run --------------------------------------------------------------

// Counts what a reply's items say: its tool calls, its text, its end.
class CountingSink final : public llm::StreamSink {
 public:
  rt::Task<bool> take(llm::StreamEvent item) override {
    if (item.get<llm::StreamEvent::ToolUseStart>()) ++tool_calls;
    if (const auto* t = item.get<llm::StreamEvent::TextDelta>()) text += t->text;
    if (const auto* d = item.get<llm::StreamEvent::Done>()) done_blocks += d->response.message.content.size();
    co_return true;
  }
  std::size_t tool_calls = 0, done_blocks = 0;
  std::string text;
};

rt::Task<bool> one_run(llm::OpenAiClient& client) {
  const Run& r = run_fixture();
  CountingSink first, second;
  auto a = co_await client.stream_into(r.first, r.system, r.tools, first);
  if (!a || first.tool_calls != 1 || first.done_blocks != 1) co_return false;
  auto b = co_await client.stream_into(r.second, r.system, r.tools, second);
  co_return b.has_value() && second.text == "done" && second.done_blocks == 1;
}

llm::OpenAiClient make_client(const Server& server) {
  return llm::OpenAiClient("sk-bench", "bench-model").with_base_url(server.url());
}

// The process's CPU seconds and voluntary context switches so far.
std::pair<double, double> process_usage() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return {s(u.ru_utime) + s(u.ru_stime), double(u.ru_nvcsw)};
}

// Process CPU per iteration as the figure (the transfers run on the
// runtime's workers, which the calling thread's own time leaves out), and
// the voluntary context switches: each a thread put to sleep and woken.
template <class Body>
void per_run_cpu(benchmark::State& state, Body body) {
  const auto [cpu, switches] = process_usage();
  for (auto _ : state) body();
  const auto [cpu_end, switches_end] = process_usage();
  const double runs = static_cast<double>(state.iterations());
  state.counters["cpu_us_per_run"] = (cpu_end - cpu) / runs * 1e6;
  state.counters["switches_per_run"] = (switches_end - switches) / runs;
}

void BM_ClientRun(benchmark::State& state) {
  Server server;
  auto client = make_client(server);
  require(rt::block_on(one_run(client)), "warm-up run");
  per_run_cpu(state, [&] { require(rt::block_on(one_run(client)), "run answered"); });
  const std::size_t requests = 2 * (static_cast<std::size_t>(state.iterations()) + 1);
  require(server.answered(requests) == requests, "every request answered");
}
BENCHMARK(BM_ClientRun)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same two requests, their bodies written by the client's own writer
// once beforehand, sent over a plain blocking socket; each reply read to
// its last chunk.
std::string raw_request(const std::string& body) {
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer sk-bench\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

void BM_RawSocketRun(benchmark::State& state) {
  Server server;
  const Run& r = run_fixture();
  const llm::openai::RequestSettings settings{"bench-model", std::nullopt, std::nullopt, true};
  const std::string requests[2] = {
      raw_request(llm::openai::request_body(settings, r.first, r.system, r.tools)),
      raw_request(llm::openai::request_body(settings, r.second, r.system, r.tools))};
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  require(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "connect");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char buf[65536];
  std::string got;
  per_run_cpu(state, [&] {
    for (const std::string& request : requests) {
      require(
          ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()),
          "request sent");
      got.clear();
      while (!got.ends_with("\r\n0\r\n\r\n")) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        require(n > 0, "reply read");
        got.append(buf, static_cast<std::size_t>(n));
      }
    }
  });
  ::close(fd);
  const std::size_t answers = 2 * static_cast<std::size_t>(state.iterations());
  require(server.answered(answers) == answers, "every request answered");
}
BENCHMARK(BM_RawSocketRun)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Under callgrind: EXCHANGE_RUNS runs, counted alone.
int counted_runs(long runs) {
  Server server;
  auto client = make_client(server);
  for (int i = 0; i < 20; ++i) require(rt::block_on(one_run(client)), "warm-up run");
  CALLGRIND_ZERO_STATS;
  for (long i = 0; i < runs; ++i) require(rt::block_on(one_run(client)), "run answered");
  CALLGRIND_DUMP_STATS_AT("counted runs");
  std::printf("%ld runs answered\n", runs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* runs = std::getenv("EXCHANGE_RUNS")) return counted_runs(std::atol(runs));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

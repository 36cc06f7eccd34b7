// The streamed reply of the Messages client, against plain references in the
// same run:
//  - latency: an event written to a loopback connection until its item
//    reaches the receiver, beside the same bytes read from a raw socket;
//  - chunks spaced apart, as providers send them: client CPU and context
//    switches per chunk, from the socket to a consumer waiting on the calling
//    thread as the Python module's event stream does;
//  - throughput: a long reply through the client's reader (splitting,
//    decoding, assembling, the channel) beside a bare SSE splitting pass.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "llm/anthropic/client.hpp"
#include "platform/http/sse_parser.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/http_server.hpp"

namespace {

using qavo::Expected;
using Clock = std::chrono::steady_clock;
namespace llm = qavo::llm;
namespace rt = qavo::rt;
namespace transport = qavo::transport;

std::int64_t now_ns() { return Clock::now().time_since_epoch().count(); }

std::string text_event(std::string_view text) {
  return "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
         "{\"type\":\"text_delta\",\"text\":" +
         qavo::json::quote(text) + "}}\n\n";
}

// ---- latency ----------------------------------------------------------------

// Pieces the benchmark hands to a server handler, which writes each as one
// chunk and notes the time just before the write.
class Pump {
 public:
  void push(std::string piece) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(piece));
    }
    cv_.notify_one();
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  // The next piece; nullopt once stopped.
  std::optional<std::string> pop() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    std::string piece = std::move(queue_.front());
    queue_.pop_front();
    return piece;
  }
  std::atomic<std::int64_t> written_ns{0};

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool stopped_ = false;
};

// A loopback server whose "/v1/messages" and "/raw" routes stream what the
// pump is given.
struct PumpServer {
  PumpServer() {
    const auto serve = [pump = pump](qavo::testing::Exchange& ex) {
      ex.begin_chunked(200, {{"Content-Type", "text/event-stream"}});
      while (auto piece = pump->pop()) {
        pump->written_ns.store(now_ns());
        if (!ex.chunk(*piece)) return;
      }
      ex.end_chunked();
    };
    server.route("/v1/messages", serve);
    server.route("/raw", serve);
  }
  ~PumpServer() { pump->stop(); }

  std::shared_ptr<Pump> pump = std::make_shared<Pump>();
  qavo::testing::HttpServer server;
};

const std::string kLatencyEvent = text_event("a short piece of streamed text");

// Each iteration's latency, for the percentiles beside the mean: on shared
// machines the tail moves far more than the middle.
class Latencies {
 public:
  void add(std::int64_t ns) { ns_.push_back(ns); }
  void report(benchmark::State& state) {
    if (ns_.empty()) return;
    std::sort(ns_.begin(), ns_.end());
    const auto at = [&](double q) {
      return static_cast<double>(ns_[static_cast<std::size_t>(q * (ns_.size() - 1))]) / 1000;
    };
    state.counters["p50_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
  }

 private:
  std::vector<std::int64_t> ns_;
};

rt::Task<std::int64_t> next_item_ns(rt::Receiver<llm::StreamEvent>& rx, std::shared_ptr<Pump> pump) {
  pump->push(kLatencyEvent);
  auto item = co_await rx.recv();
  const std::int64_t at = now_ns();
  if (!item || !item->get<llm::StreamEvent::TextDelta>()) throw std::runtime_error("stream ended");
  co_return at;
}

void BM_EventToReceiver(benchmark::State& state) {
  PumpServer ps;
  auto client = llm::AnthropicClient("key", "m").with_base_url(ps.server.url("/"));
  const std::vector<llm::Message> messages = {llm::Message::user("hi")};
  auto rx = rt::block_on(client.complete_streaming(messages, std::nullopt, {}));
  if (!rx) {
    state.SkipWithError(rx.error().to_string().c_str());
    return;
  }
  Latencies latencies;
  for (auto _ : state) {
    const std::int64_t received = rt::block_on(next_item_ns(*rx, ps.pump));
    const std::int64_t latency = received - ps.pump->written_ns.load();
    state.SetIterationTime(static_cast<double>(latency) * 1e-9);
    latencies.add(latency);
  }
  latencies.report(state);
}
BENCHMARK(BM_EventToReceiver)->UseManualTime()->Iterations(2000);

// The same bytes read from a plain blocking socket: the chunk framing
// around the event included, so both sides wait for the same last byte.
void BM_RawSocketRead(benchmark::State& state) {
  PumpServer ps;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(ps.server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("connect failed");
    ::close(fd);
    return;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string request = "POST /raw HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
  ::send(fd, request.data(), request.size(), 0);
  char buf[65536];
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  char size_line[32];
  const int size_len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", kLatencyEvent.size());
  const std::size_t framed = static_cast<std::size_t>(size_len) + kLatencyEvent.size() + 2;
  Latencies latencies;
  for (auto _ : state) {
    ps.pump->push(kLatencyEvent);
    std::size_t got = 0;
    while (got < framed) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    const std::int64_t received = now_ns();
    const std::int64_t latency = received - ps.pump->written_ns.load();
    state.SetIterationTime(static_cast<double>(latency) * 1e-9);
    latencies.add(latency);
  }
  latencies.report(state);
  ::close(fd);
}
BENCHMARK(BM_RawSocketRead)->UseManualTime()->Iterations(2000);

// ---- spaced chunks -------------------------------------------------------------

// CPU seconds and context switches, of this whole process or of the calling
// thread alone.
struct Usage {
  double cpu = 0;
  double switches = 0;
  static Usage of(int who) {
    rusage r{};
    getrusage(who, &r);
    auto s = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return {s(r.ru_utime) + s(r.ru_stime), double(r.ru_nvcsw + r.ru_nivcsw)};
  }
  Usage operator-(const Usage& o) const { return {cpu - o.cpu, switches - o.switches}; }
  Usage& operator+=(const Usage& o) {
    cpu += o.cpu;
    switches += o.switches;
    return *this;
  }
};

constexpr int kSpacedChunks = 40;

// A reply of kSpacedChunks text events, each written after a pause of
// `gap`. The server's thread counts its own usage, which the client's figure
// leaves out: the server shares this process.
struct SpacedServer {
  explicit SpacedServer(std::chrono::milliseconds gap) {
    server.route("/v1/messages", [this, gap](qavo::testing::Exchange& ex) {
      const Usage start = Usage::of(RUSAGE_THREAD);
      ex.begin_chunked(200, {{"Content-Type", "text/event-stream"}});
      bool open = ex.chunk(
          "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"type\":"
          "\"message\",\"model\":\"m\",\"usage\":{\"input_tokens\":1,\"output_tokens\":1}}}\n\n"
          "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
          "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n");
      for (int i = 0; open && i < kSpacedChunks; ++i) {
        std::this_thread::sleep_for(gap);
        open = ex.chunk(kLatencyEvent);
      }
      if (open) {
        (void)ex.chunk(
            "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
            "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
            "\"end_turn\"},\"usage\":{\"output_tokens\":40}}\n\n"
            "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
        ex.end_chunked();
      }
      const Usage used = Usage::of(RUSAGE_THREAD) - start;
      std::lock_guard lock(mutex);
      server_usage += used;
    });
  }
  std::mutex mutex;
  Usage server_usage;
  qavo::testing::HttpServer server;
};

void BM_SpacedChunks(benchmark::State& state) {
  SpacedServer ss(std::chrono::milliseconds(state.range(0)));
  auto client = llm::AnthropicClient("key", "m").with_base_url(ss.server.url("/"));
  const std::vector<llm::Message> messages = {llm::Message::user("hi")};
  Usage client_usage, consumer_usage;
  std::int64_t chunks = 0;
  for (auto _ : state) {
    const Usage start = Usage::of(RUSAGE_SELF), consumer_start = Usage::of(RUSAGE_THREAD);
    Usage server_before;
    {
      std::lock_guard lock(ss.mutex);
      server_before = ss.server_usage;
    }
    auto rx = rt::block_on(client.complete_streaming(messages, std::nullopt, {}));
    if (!rx) {
      state.SkipWithError(rx.error().to_string().c_str());
      return;
    }
    bool done = false;
    while (auto item = rt::block_on_here(rx->recv())) {
      if (item->get<llm::StreamEvent::TextDelta>()) ++chunks;
      done |= item->get<llm::StreamEvent::Done>() != nullptr;
    }
    if (!done) {
      state.SkipWithError("stream ended without Done");
      return;
    }
    const Usage ended = Usage::of(RUSAGE_SELF);
    consumer_usage += Usage::of(RUSAGE_THREAD) - consumer_start;
    // The handler adds the server's usage of this reply just after its last
    // write, which may come after the client has seen the end.
    Usage server_used;
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(ss.mutex);
        server_used = ss.server_usage - server_before;
      }
      if (server_used.switches > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    client_usage += ended - start - server_used;
  }
  if (chunks == 0) return;
  const double n = static_cast<double>(chunks);
  state.counters["cpu_us_per_chunk"] = client_usage.cpu / n * 1e6;
  state.counters["switches_per_chunk"] = client_usage.switches / n;
  state.counters["consumer_switches_per_chunk"] = consumer_usage.switches / n;
}
// Gaps of 20 ms, as a model's tokens often come, and of 1 ms, a fast one's.
BENCHMARK(BM_SpacedChunks)->Arg(20)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- throughput ---------------------------------------------------------------

constexpr std::size_t kChunkBytes = 16 * 1024;

// A long reply: text in several scripts, then a tool call in many pieces.
const std::string& long_reply() {
  static const std::string bytes = [] {
    std::string s =
        "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"type\":"
        "\"message\",\"model\":\"m\",\"usage\":{\"input_tokens\":10,\"output_tokens\":1}}}\n\n";
    for (int i = 0; i < 20000; ++i) s += text_event(i % 3 == 0 ? "Grüße, 世界! " : "the quick brown fox ");
    s += "data: {\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"tool_use\","
         "\"id\":\"t1\",\"name\":\"write\",\"input\":{}}}\n\n";
    s += "data: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"input_json_delta\","
         "\"partial_json\":\"{\\\"content\\\": \\\"\"}}\n\n";
    for (int i = 0; i < 10000; ++i) {
      s += "data: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"input_json_delta\","
           "\"partial_json\":\"line of file content\\\\n\"}}\n\n";
    }
    s += "data: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"input_json_delta\","
         "\"partial_json\":\"\\\"}\"}}\n\n";
    s += "data: {\"type\":\"content_block_stop\",\"index\":1}\n\n";
    s += "data: "
         "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\"},\"usage\":{\"output_tokens\":"
         "30000}}\n\ndata: {\"type\":\"message_stop\"}\n\n";
    return s;
  }();
  return bytes;
}

// A transport that hands out a body held in memory, one copied chunk per read.
class MemoryHttp final : public transport::HttpClient {
 public:
  rt::Task<Expected<transport::HttpResponse>> post(std::string, transport::HeaderPairs,
                                                   transport::BodyText) override {
    co_return std::unexpected(qavo::Error("not used"));
  }
  rt::Task<Expected<transport::StreamingHttpResponse>> post_streaming(std::string, transport::HeaderPairs,
                                                                      transport::BodyText) override {
    transport::StreamingHttpResponse r;
    r.status = 200;
    r.byte_stream = transport::ByteStream(std::make_unique<Source>(long_reply()));
    co_return r;
  }

 private:
  class Source final : public transport::ByteSource {
   public:
    explicit Source(std::string_view bytes) : bytes_(bytes) {}
    rt::Task<std::optional<Expected<std::string>>> next() override {
      if (bytes_.empty()) co_return std::nullopt;
      const std::string_view piece = bytes_.substr(0, kChunkBytes);
      bytes_.remove_prefix(piece.size());
      co_return Expected<std::string>(std::string(piece));
    }

   private:
    std::string_view bytes_;
  };
};

rt::Task<std::size_t> read_whole_reply(llm::AnthropicClient& client) {
  const std::vector<llm::Message> messages = {llm::Message::user("hi")};
  const std::vector<llm::ToolDefinition> tools;
  const std::optional<std::string> system;
  auto rx = co_await client.complete_streaming(messages, system, tools);
  if (!rx) throw std::runtime_error(rx.error().to_string());
  std::size_t items = 0;
  bool done = false;
  while (auto item = co_await rx->recv()) {
    ++items;
    done |= item->get<llm::StreamEvent::Done>() != nullptr;
  }
  if (!done) throw std::runtime_error("no Done");
  co_return items;
}

void BM_ClientReader(benchmark::State& state) {
  auto client = llm::AnthropicClient("key", "m").with_http_client(std::make_shared<MemoryHttp>());
  for (auto _ : state) benchmark::DoNotOptimize(rt::block_on(read_whole_reply(client)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * long_reply().size()));
}
BENCHMARK(BM_ClientReader)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SseParserPass(benchmark::State& state) {
  const std::string_view bytes = long_reply();
  for (auto _ : state) {
    qavo::http::SseParser parser;
    std::vector<qavo::http::SseEvent> events;
    std::size_t count = 0;
    for (std::size_t at = 0; at < bytes.size(); at += kChunkBytes) {
      events.clear();
      // Each chunk copied, as the client's transport hands them over.
      const std::string chunk(bytes.substr(at, kChunkBytes));
      if (!parser.feed(chunk, events)) state.SkipWithError("parser failed");
      count += events.size();
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_SseParserPass)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// One round of the tool-call benchmark with our client: an echo tool of the
// benchmark's SDK server (`echo` or `slow_echo`), over a child process or
// streamable HTTP, called one at a time and then in batches of 32 in flight.
// Prints one JSON line (microseconds) in the shape sdk_client.py prints for
// the SDK's client.
//   bench_mcp stdio <tool> <calls> <batches> <server command> [args...]
//   bench_mcp http <tool> <calls> <batches> <url>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "mcp/client.hpp"
#include "mcp/transport_factory.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/spawn.hpp"

namespace {

using namespace qavo;
using Clock = std::chrono::steady_clock;

constexpr int kInFlight = 32;
constexpr int kWarmup = 100;

// Every thread of this process (the runtime's workers included); the
// server's CPU is another process's.
double cpu_seconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  auto s = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(r.ru_utime) + s(r.ru_stime);
}

// Context switches of every thread of this process, voluntary and not: each
// wake of a sleeping thread is one.
double switches() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return double(r.ru_nvcsw + r.ru_nivcsw);
}

double pct(std::vector<double> xs, double p) {
  std::sort(xs.begin(), xs.end());
  return xs[std::min(xs.size() - 1, std::size_t(p * double(xs.size())))];
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_mcp: %s\n", why.c_str());
  std::exit(1);
}

// One call, checked: the work counts only if the sent text came back.
rt::Task<double> call(std::shared_ptr<mcp::McpClient> client, std::string tool, std::string text) {
  json::Value arguments{{"text", text}};
  const auto start = Clock::now();
  auto r = co_await client->call_tool(std::move(tool), std::move(arguments));
  const double took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  if (!r) die("echo failed: " + r.error().to_string());
  const auto* got = r->content.empty() ? nullptr : std::get_if<mcp::ToolContent::Text>(&r->content[0].kind);
  if (r->is_error || !got || got->text != text) die("echo gave the wrong text for \"" + text + "\"");
  co_return took;
}

struct Figures {
  std::vector<double> single, batch_times, batch_lat;
  double cpu_single = 0, cpu_batch = 0, csw_single = 0, csw_batch = 0;
};

rt::Task<Figures> bench(std::shared_ptr<mcp::McpClient> client, std::string tool, int calls, int batches) {
  if (auto init = co_await client->initialize(); !init) die("initialize: " + init.error().to_string());
  for (int i = 0; i < std::min(kWarmup, calls); ++i)
    co_await call(client, tool, std::string("warm ") + std::to_string(i));
  Figures f;
  const double c0 = cpu_seconds(), s0 = switches();
  for (int i = 0; i < calls; ++i) f.single.push_back(co_await call(client, tool, "one " + std::to_string(i)));
  const double c1 = cpu_seconds(), s1 = switches();
  for (int b = 0; b < batches; ++b) {
    const auto start = Clock::now();
    std::vector<rt::JoinHandle<double>> handles;
    for (int i = 0; i < kInFlight; ++i)
      handles.push_back(
          rt::spawn(call(client, tool, "batch " + std::to_string(b) + " " + std::to_string(i))));
    for (auto& h : handles) {
      auto took = co_await h.join();
      if (!took) die(took.error().message());
      f.batch_lat.push_back(*took);
    }
    f.batch_times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const double c2 = cpu_seconds(), s2 = switches();
  f.cpu_single = (c1 - c0) / calls * 1e6;
  f.cpu_batch = (c2 - c1) / (batches * kInFlight) * 1e6;
  f.csw_single = (s1 - s0) / calls;
  f.csw_batch = (s2 - s1) / (batches * kInFlight);
  co_await client->close();
  co_return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  mcp::McpServerConfig config;
  config.name = "bench";
  if (args.size() < 5 || (args[0] != "stdio" && args[0] != "http") || (args[0] == "http" && args.size() != 5))
    die("usage: bench_mcp stdio <tool> <calls> <batches> <server command> [args...] | "
        "http <tool> <calls> <batches> <url>");
  const std::string tool = args[1];
  const int calls = std::atoi(args[2].c_str());
  const int batches = std::atoi(args[3].c_str());
  if (args[0] == "stdio")
    config.transport = mcp::StdioTransport{.command = args[4], .args = {args.begin() + 5, args.end()}};
  else
    config.transport = mcp::StreamableHttpTransport{.url = args[4], .headers = {}};
  if (calls <= 0 || batches <= 0) die("calls and batches must be positive");
  auto transport = rt::block_on(mcp::make_transport(config));
  if (!transport) die("connect: " + transport.error().to_string());
  auto client = std::make_shared<mcp::McpClient>("bench", std::move(*transport));
  const Figures f = rt::block_on(bench(client, tool, calls, batches));
  std::printf(
      "{\"p50\": %.1f, \"p99\": %.1f, \"cpu\": %.2f, \"batch_p50\": %.1f, \"batch_p99\": %.1f, "
      "\"in_flight_p50\": %.1f, \"in_flight_p99\": %.1f, \"in_flight_cpu\": %.2f, \"csw\": %.2f, "
      "\"in_flight_csw\": %.2f}\n",
      pct(f.single, 0.5), pct(f.single, 0.99), f.cpu_single, pct(f.batch_times, 0.5),
      pct(f.batch_times, 0.99), pct(f.batch_lat, 0.5), pct(f.batch_lat, 0.99), f.cpu_batch, f.csw_single,
      f.csw_batch);
  return 0;
}

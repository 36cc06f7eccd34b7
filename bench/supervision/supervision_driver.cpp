// One session, supervised over a link or not, sending prompts whose model
// reply asks for `calls` reads of distinct files; prints the median time of a
// send as one JSON line. run.sh compares sends of 1 and of 11 calls, so that
// the per-prompt events (pre-prompt, generate-start, post-response) cancel
// out and what is left is the cost of one tool call.
//
//   bench_supervision --link=none|ws|http [--url=URL] --calls=N --sends=R
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/agent.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/fake_llm_client.hpp"
#include "support/temp_dir.hpp"
#include "vtq/hook_executor.hpp"

namespace {

using namespace qavo;

struct Args {
  std::string link = "none";
  std::string url;
  int calls = 1;
  int sends = 50;
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&](std::string_view key) { return std::string(arg.substr(key.size())); };
    if (arg.starts_with("--link=")) a.link = value("--link=");
    if (arg.starts_with("--url=")) a.url = value("--url=");
    if (arg.starts_with("--calls=")) a.calls = std::atoi(value("--calls=").c_str());
    if (arg.starts_with("--sends=")) a.sends = std::atoi(value("--sends=").c_str());
  }
  return a;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_supervision: %s\n", what.c_str());
  std::exit(1);
}

api::SessionOptions options_for(const Args& a) {
  auto opts = api::SessionOptions{}.with_permissive_policy();
  if (a.link == "none") return opts;
  vtq::Transport t = a.link == "ws" ? vtq::Transport{vtq::Transport::WebSocket{a.url, std::nullopt}}
                                    : vtq::Transport{vtq::Transport::Http{a.url, std::nullopt}};
  auto executor = rt::block_on(vtq::VtqHookExecutor::make(std::move(t)));
  if (!executor) fail("supervisor: " + executor.error().text());
  return std::move(opts).with_hook_executor(std::move(*executor));
}

}  // namespace

int main(int argc, char** argv) {
  const Args a = parse(argc, argv);
  testing::TempDir ws;
  for (int i = 0; i < a.calls; ++i) ws.write("notes" + std::to_string(i) + ".txt", "hello\n");
  auto client = std::make_shared<testing::FakeLlmClient>();
  client->set_recording(false);
  // No configuration: the scripted client is the agent's only model.
  auto agent = std::make_shared<api::Agent>(client, CodeConfig{}, agent::AgentConfig{});
  auto session = agent->session(ws.str(), options_for(a));
  if (!session) fail("session: " + session.error().to_string());

  std::vector<double> ms;
  for (int s = 0; s < a.sends + 3; ++s) {  // three sends to warm up
    std::vector<testing::CallSpec> calls;
    for (int i = 0; i < a.calls; ++i)
      calls.push_back(
          {"c" + std::to_string(i), "read", {{"file_path", "notes" + std::to_string(i) + ".txt"}}});
    client->push(testing::reply_step(testing::tool_reply(std::move(calls))));
    client->push(testing::reply_step(testing::text_reply("done")));
    const auto start = std::chrono::steady_clock::now();
    auto r = rt::block_on((*session)->send("read them", std::vector<llm::Message>{}));
    const auto end = std::chrono::steady_clock::now();
    if (!r) fail("send: " + r.error().to_string());
    if (s >= 3) ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("{\"link\": \"%s\", \"calls\": %d, \"median_ms\": %.4f}\n", a.link.c_str(), a.calls,
              ms[ms.size() / 2]);
  return 0;
}

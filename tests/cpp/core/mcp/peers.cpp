/*
 * Starts the tests' peer servers as Python child processes over stdio and gives the tests a way to
 * wait for what happens in another process. The configurations are plain values that start
 * nothing, while start_fake spawns the child at once. Both waiting helpers share one polling loop.
 */
#include "peers.hpp"

#include <signal.h>

#include <cerrno>
#include <thread>

#include "platform/runtime/runtime.hpp"

namespace qavo::mcp::testing {

std::string python() { return QAVO_TEST_PYTHON; }
std::string sdk_server_script() { return std::string(QAVO_SOURCE_DIR) + "/tests/support/mcp_sdk_server.py"; }
std::string fake_server_script() {
  return std::string(QAVO_SOURCE_DIR) + "/tests/support/mcp_fake_server.py";
}

McpServerConfig sdk_server_config(std::string name) {
  McpServerConfig c;
  c.name = std::move(name);
  c.transport = StdioTransport{python(), {sdk_server_script()}};
  c.tool_timeout_secs = 20;
  return c;
}

McpServerConfig fake_server_config(std::string name, std::string scenario) {
  McpServerConfig c;
  c.name = std::move(name);
  c.transport = StdioTransport{python(), {fake_server_script(), std::move(scenario)}};
  c.tool_timeout_secs = 20;
  return c;
}

std::shared_ptr<McpStdioTransport> start_fake(std::string scenario, std::chrono::milliseconds limit) {
  auto t = rt::block_on(
      McpStdioTransport::spawn(python(), {fake_server_script(), std::move(scenario)}, {}, limit));
  // A failed spawn becomes an exception, so a caller can use the returned transport without
  // checking it.
  if (!t) throw std::runtime_error(t.error().to_string());
  return *t;
}

bool process_gone(int pid, std::chrono::milliseconds bound) {
  // Signal 0 sends nothing and only asks whether the pid exists. An unreaped child still exists,
  // and only ESRCH counts as gone.
  return eventually([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, bound);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline, so even a zero bound checks once.
  return done();
}

}  // namespace qavo::mcp::testing

#pragma once
// The scripted supervisor (tests/support/vtq_harness.py) on one link, and
// what it received. The HTTP and WebSocket servers run as a child that ends
// with this object; the child-process link starts its own harness.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/process/child.hpp"
#include "vtq/transport.hpp"

#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace qavo::vtq::testing {

// Short limits, so that the suite stays fast.
inline constexpr LinkLimits kFast{std::chrono::milliseconds(1000), std::chrono::milliseconds(2000),
                                  std::chrono::milliseconds(3000)};

class Harness {
 public:
  // `link` is "stdio", "http", "ws" or "wss"; `scenario` a JSON object (see
  // the script's opening). A "wss" harness's certificate is trusted
  // (SSL_CERT_FILE) while it lives.
  Harness(std::string link, std::string scenario = "{}");

  // The settings that reach it.
  Transport settings(std::optional<AuthConfig> auth = std::nullopt) const;
  // "http://127.0.0.1:<port>/vtq", "ws://…" or "wss://…".
  const std::string& url() const { return url_; }

  // The records so far, in arrival order.
  std::vector<json::Value> received() const;
  // Waits (bounded) until at least `n` records have arrived.
  std::vector<json::Value> received_at_least(std::size_t n,
                                             std::chrono::milliseconds bound = std::chrono::seconds(5)) const;
  // The messages alone.
  std::vector<json::Value> messages() const;

 private:
  std::string link_;
  std::string scenario_;
  qavo::testing::TempDir dir_;
  std::optional<proc::Child> server_;
  std::string url_;
  std::optional<qavo::test::ScopedEnv> trust_;
};

// Arguments that start the harness program.
std::string harness_python();
std::string harness_script();

// True once process `pid` is gone altogether (reaped, not a zombie), waiting
// at most `bound`.
bool process_gone(int pid, std::chrono::milliseconds bound);

}  // namespace qavo::vtq::testing

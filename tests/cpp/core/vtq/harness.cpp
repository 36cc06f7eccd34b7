/*
 * Starts the scripted supervisor for a test and reads back what it recorded. For http, ws and wss
 * the constructor spawns it as a child and learns its port from the first line it prints. For
 * stdio it spawns nothing, and settings() hands out the command line with which the transport
 * starts the script itself. Either way the script writes to one record file in the temporary
 * directory, which received() reads afresh each time.
 */
#include "harness.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/process/command.hpp"
#include "platform/runtime/runtime.hpp"

namespace qavo::vtq::testing {

std::string harness_python() { return QAVO_TEST_PYTHON; }
std::string harness_script() { return std::string(QAVO_SOURCE_DIR) + "/tests/support/vtq_harness.py"; }

Harness::Harness(std::string link, std::string scenario)
    : link_(std::move(link)), scenario_(std::move(scenario)) {
  if (link_ == "stdio") return;
  std::vector<std::string> args{
      harness_script(),           "--link",     link_, "--scenario", scenario_, "--record",
      (dir_ / "record").string(), "--lifetime", "90"};
  if (link_ == "wss") {
    args.insert(args.end(), {"--tls-dir", dir_.path().string()});
    trust_.emplace("SSL_CERT_FILE", (dir_ / "cert.pem").string());
  }
  proc::Command command(harness_python());
  command.args(args)
      .stdin_mode(proc::Stdio::piped)
      .stdout_mode(proc::Stdio::piped)
      .stderr_mode(proc::Stdio::inherit);
  auto child = command.spawn();
  if (!child) {
    ADD_FAILURE() << "harness did not start: " << child.error().to_string();
    return;
  }
  server_.emplace(std::move(*child));
  auto line = rt::block_on(server_->stdout_pipe().read_line(1 << 16));
  // A failed read, an end of output and an unexpected line are all reported here; `url_` then
  // stays empty.
  if (!line || !*line || !(*line)->text.starts_with("PORT ")) {
    ADD_FAILURE() << "harness printed no port";
    return;
  }
  url_ = link_ + "://127.0.0.1:" + (*line)->text.substr(5) + "/vtq";
}

Transport Harness::settings(std::optional<AuthConfig> auth) const {
  if (link_ == "http") return Transport{Transport::Http{url_, std::move(auth)}};
  if (link_ == "ws" || link_ == "wss") return Transport{Transport::WebSocket{url_, std::move(auth)}};
  return Transport{Transport::Stdio{harness_python(),
                                    {harness_script(), "--link", "stdio", "--scenario", scenario_, "--record",
                                     (dir_ / "record").string(), "--lifetime", "90"}}};
}

std::vector<json::Value> Harness::received() const {
  std::vector<json::Value> out;
  std::ifstream in(dir_ / "record");
  for (std::string line; std::getline(in, line);) {
    // The script may still be writing the last line, so one that does not parse is skipped without
    // an exception; a later read can find it whole.
    auto v = json::Value::parse(line, nullptr, false);
    if (!v.is_discarded()) out.push_back(std::move(v));
  }
  return out;
}

std::vector<json::Value> Harness::received_at_least(std::size_t n, std::chrono::milliseconds bound) const {
  const auto until = std::chrono::steady_clock::now() + bound;
  auto got = received();
  // When time runs out the records so far are returned, so callers must check the count
  // themselves.
  while (got.size() < n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the file is the only signal
    got = received();
  }
  return got;
}

std::vector<json::Value> Harness::messages() const {
  std::vector<json::Value> out;
  for (auto& r : received()) {
    if (r.contains("message")) out.push_back(r["message"]);
  }
  return out;
}

bool process_gone(int pid, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  const std::filesystem::path proc_dir = "/proc/" + std::to_string(pid);
  // The entry under /proc stays until the process has been reaped. It is looked at before the
  // time, so a bound of zero still gets one check.
  while (std::filesystem::exists(proc_dir)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace qavo::vtq::testing

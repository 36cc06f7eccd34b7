/*
 * Starts a Python script as a child process, learns its port from its standard output and then
 * steers it over HTTP. The constructor reads lines until the port appears and only then builds the
 * client that the control calls share. Problems become test failures rather than exceptions, and
 * the control calls then give empty results.
 */
#include "support/python_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "platform/http/client.hpp"
#include "platform/process/child.hpp"
#include "platform/process/command.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"

namespace qavo::testing {

struct PythonServer::Impl {
  std::optional<proc::Child> child;
  std::optional<http::Client> http;
};

PythonServer::PythonServer(const std::string& script, std::vector<std::string> args)
    : impl_(std::make_unique<Impl>()) {
  proc::Command command(QAVO_TEST_PYTHON);
  command.arg(std::string(QAVO_SOURCE_DIR) + "/tests/support/" + script);
  for (auto& a : args) command.arg(std::move(a));
  command.stdin_mode(proc::Stdio::piped).stdout_mode(proc::Stdio::piped).stderr_mode(proc::Stdio::inherit);
  auto child = command.spawn();
  if (!child) {
    ADD_FAILURE() << script << " did not start: " << child.error().to_string();
    return;
  }
  impl_->child.emplace(std::move(*child));
  // Other lines may come first (a server's start-up notes); the port line is
  // printed once the server accepts connections.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The deadline is checked between lines only, and each read has a 60 second limit of its own, so
  // a chatty script can hold the constructor for longer than 60 seconds.
  while (std::chrono::steady_clock::now() < deadline) {
    auto line =
        rt::block_on(rt::timeout(std::chrono::seconds(60), impl_->child->stdout_pipe().read_line(1 << 16)));
    // If any layer of the result is empty there is no line to use, so the loop ends and url_ stays
    // empty.
    if (!line || !*line || !**line) break;
    std::string text = (**line)->text;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.starts_with("PORT ")) {
      url_ = "http://127.0.0.1:" + text.substr(5);
      break;
    }
  }
  if (url_.empty()) ADD_FAILURE() << script << " printed no port";
  auto http = http::Client::build({});
  if (http) impl_->http.emplace(std::move(*http));
}

PythonServer::~PythonServer() = default;  // the child's group is killed and reaped

namespace {
std::string call(const std::optional<http::Client>& http, http::Request request) {
  // After a failed start there is no client, and the failure was already reported, so nothing is
  // added here.
  if (!http) return {};
  auto reply = rt::block_on(http->send(std::move(request)));
  if (!reply || reply->status != 200) {
    ADD_FAILURE() << "control call failed";
    return {};
  }
  return reply->body;
}
}  // namespace

void PythonServer::script(const std::string& routes_json) {
  call(impl_->http, http::Request::post(url_ + "/_script", http::RequestBody::json(routes_json)));
}

void PythonServer::reset() {
  call(impl_->http, http::Request::post(url_ + "/_reset", http::RequestBody::json("{}")));
}

json::Value PythonServer::requests() {
  const std::string body = call(impl_->http, http::Request::get(url_ + "/_requests"));
  // Parsing without exceptions marks bad text as discarded; the empty body of a failed call thus
  // becomes an empty array.
  auto value = json::Value::parse(body, nullptr, false);
  return value.is_discarded() ? json::Value::array() : value;
}

}  // namespace qavo::testing

/*
 * Runs a Python script as a child process that serves HTTP on the loopback address, and steers it
 * through control requests. The constructor must first read the port from the child's output,
 * since the URL used by script, reset and requests is built from it. Those three share one
 * blocking helper that reports a failed request as a test failure and returns an empty body.
 */
#include "support/fake_provider.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "platform/http/client.hpp"
#include "platform/process/child.hpp"
#include "platform/process/command.hpp"
#include "platform/runtime/runtime.hpp"

#ifndef QAVO_TEST_PYTHON
#define QAVO_TEST_PYTHON "python3"
#endif

namespace qavo::testing {

struct FakeProvider::Impl {
  std::optional<proc::Child> child;
  std::optional<http::Client> http;
};

FakeProvider::FakeProvider() : impl_(std::make_unique<Impl>()) {
  proc::Command command(QAVO_TEST_PYTHON);
  command.arg(std::string(QAVO_SOURCE_DIR) + "/tests/support/fake_provider.py")
      .stdin_mode(proc::Stdio::piped)
      .stdout_mode(proc::Stdio::piped)
      .stderr_mode(proc::Stdio::inherit);
  auto child = command.spawn();
  if (!child) {
    ADD_FAILURE() << "fake provider did not start: " << child.error().to_string();
    return;
  }
  impl_->child.emplace(std::move(*child));
  // Blocks until the child prints its first line, so the port is known before the constructor goes
  // on.
  auto line = rt::block_on(impl_->child->stdout_pipe().read_line());
  // Checks in turn for a read error, for output that ended without a line, and for a line of
  // another form.
  if (!line || !*line || !(*line)->starts_with("PORT ")) {
    ADD_FAILURE() << "fake provider printed no port";
    return;
  }
  // Skips the five characters of "PORT ", then trims the line ending: "PORT 8123\n" becomes
  // "8123".
  std::string port = (*line)->substr(5);
  while (!port.empty() && (port.back() == '\n' || port.back() == '\r')) port.pop_back();
  url_ = "http://127.0.0.1:" + port;
  auto http = http::Client::build({});
  if (http) impl_->http.emplace(std::move(*http));
}

FakeProvider::~FakeProvider() = default;  // the child's group is killed and reaped

namespace {
std::string call(const std::optional<http::Client>& http, http::Request request) {
  // Without a client there is nothing to ask, so the result is empty and no further failure is
  // added.
  if (!http) return {};
  auto reply = rt::block_on(http->send(std::move(request)));
  if (!reply || reply->status != 200) {
    ADD_FAILURE() << "fake provider control call failed";
    return {};
  }
  return reply->body;
}
}  // namespace

void FakeProvider::script(const std::string& steps_json) {
  call(impl_->http, http::Request::post(url_ + "/_script", http::RequestBody::json(steps_json)));
}

void FakeProvider::reset() {
  call(impl_->http, http::Request::post(url_ + "/_reset", http::RequestBody::json("{}")));
}

json::Value FakeProvider::requests() {
  const std::string body = call(impl_->http, http::Request::get(url_ + "/_requests"));
  auto value = json::Value::parse(body, nullptr, false);
  // An empty or malformed body comes back as an empty array, so callers can iterate over the
  // result even after a failed call.
  return value.is_discarded() ? json::Value::array() : value;
}

}  // namespace qavo::testing

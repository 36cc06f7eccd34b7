#pragma once
// The loopback fake model provider (tests/support/fake_provider.py) run as a
// child process for C++ tests: started on a free port, scripted over its
// control endpoints, stopped (killed and reaped) when this object goes.
//
//   qavo::testing::FakeProvider provider;
//   provider.script(R"([{"text": "Hello"}, {"status": 429, "body": "slow"}])");
//   client.with_base_url(provider.url());
//
// Compiled into qavo_core_test_support.
#include <memory>
#include <string>

#include "platform/json/value.hpp"

namespace qavo::testing {

class FakeProvider {
 public:
  // Starts the server; a failure to start fails the calling test (ADD_FAILURE)
  // and leaves url() empty.
  FakeProvider();
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  // "http://127.0.0.1:<port>".
  const std::string& url() const { return url_; }

  // Appends replies (a JSON list of steps, see fake_provider.py).
  void script(const std::string& steps_json);
  // Clears the script and the recorded requests.
  void reset();
  // Every model request so far: [{"path", "headers", "body"}, ...].
  json::Value requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string url_;
};

}  // namespace qavo::testing

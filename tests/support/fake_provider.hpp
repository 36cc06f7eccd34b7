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
#include "support/python_server.hpp"

namespace qavo::testing {

// script() appends replies (a JSON list of steps, see fake_provider.py);
// requests() gives every model request so far: [{"path", "headers", "body"}, ...].
class FakeProvider : public PythonServer {
 public:
  FakeProvider() : PythonServer("fake_provider.py") {}
};

}  // namespace qavo::testing

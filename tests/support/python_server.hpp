#pragma once
// A Python loopback server of tests/support run as a child process: started,
// waited for (it prints "PORT <n>" once it accepts connections; the wait is
// bounded), and killed and reaped when this object goes.
#include <memory>
#include <string>
#include <vector>

#include "platform/json/value.hpp"

namespace qavo::testing {

class PythonServer {
 public:
  // A failure to start fails the calling test and leaves url() empty.
  PythonServer(const std::string& script, std::vector<std::string> args = {});
  ~PythonServer();
  PythonServer(const PythonServer&) = delete;
  PythonServer& operator=(const PythonServer&) = delete;

  // "http://127.0.0.1:<port>".
  const std::string& url() const { return url_; }

  // The control calls of fake_provider.py and http_fake.py: append to the
  // script, clear script and recorded requests, the requests so far.
  void script(const std::string& routes_json);
  void reset();
  json::Value requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string url_;
};

}  // namespace qavo::testing

#pragma once
// Shared helpers of the HTTP client tests: bounded runs of coroutines from
// the test thread, and a client with the test's options.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <utility>

#include "platform/http/client.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/http_server.hpp"

namespace qavo::http::testing {

using qavo::testing::Exchange;
using qavo::testing::Gate;
using qavo::testing::HttpServer;

// Upper bound of any wait in these tests; reaching it is a failure.
inline constexpr auto kBound = std::chrono::seconds(20);

// Runs a coroutine from the test thread; throws instead of hanging.
template <class T>
T run(rt::Task<T> task) {
  auto r = rt::block_on(rt::timeout(kBound, std::move(task)));
  if (!r) throw std::runtime_error("the coroutine did not finish within the bound");
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

inline Client make_client(ClientOptions options = {}) {
  auto c = Client::build(std::move(options));
  if (!c) throw std::runtime_error("client: " + c.error().to_string());
  return std::move(*c);
}

}  // namespace qavo::http::testing

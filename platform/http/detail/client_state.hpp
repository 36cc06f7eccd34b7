#pragma once
// What the copies of one Client share: its options, its connection pool and
// the head its requests made last.
#include <memory>

#include "platform/base/error.hpp"
#include "platform/http/client_options.hpp"
#include "platform/http/detail/request_head.hpp"

namespace qavo::http::detail {

// A pool of connections of its own (a libcurl share of the connection
// cache). Destroyed on the transfer strand once nothing uses it.
class ConnectionPool {
 public:
  static Expected<std::shared_ptr<ConnectionPool>> create();
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  void* handle() const { return share_; }  // the CURLSH

 private:
  explicit ConnectionPool(void* share) : share_(share) {}
  void* share_;
};

struct ClientState {
  ClientOptions options;
  std::shared_ptr<ConnectionPool> pool;
  mutable RequestHeadCache heads = {};
};

}  // namespace qavo::http::detail

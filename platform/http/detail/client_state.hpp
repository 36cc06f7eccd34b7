#pragma once
// What the copies of one Client share: its options, its connection pool and
// the head its requests made last.
#include <cstdint>
#include <memory>

#include "platform/base/error.hpp"
#include "platform/http/client_options.hpp"
#include "platform/http/detail/request_head.hpp"

namespace qavo::http::detail {

// A pool of connections of its own (a libcurl share of the connection
// cache). Destroyed on the transfer strand once nothing uses it; one that a
// child made by fork inherited is left as it is there (its connections are
// the parent's, and cleaning it up would close them).
class ConnectionPool {
 public:
  static Expected<std::shared_ptr<ConnectionPool>> create();
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  void* handle() const { return share_; }  // the CURLSH
  // False in a child made by fork after the pool was made.
  bool made_here() const;

 private:
  ConnectionPool(void* share, std::uint64_t generation) : share_(share), generation_(generation) {}
  void* share_;
  std::uint64_t generation_;  // the fork generation it was made in
};

struct ClientState {
  ClientOptions options;
  std::shared_ptr<ConnectionPool> pool;
  mutable RequestHeadCache heads = {};
};

}  // namespace qavo::http::detail

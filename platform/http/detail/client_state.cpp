#include "platform/http/detail/client_state.hpp"

#include <curl/curl.h>

#include "platform/http/detail/driver.hpp"
#include "platform/runtime/fork.hpp"

namespace qavo::http::detail {

Expected<std::shared_ptr<ConnectionPool>> ConnectionPool::create() {
  start_driver();
  CURLSH* share = curl_share_init();
  if (!share) return std::unexpected(Error("could not create a connection pool"));
  // A cache of connections of this pool's own; everything else (names
  // resolved, cookies: none are kept) stays per transfer. Only the transfer
  // thread uses it, so no lock functions are needed.
  if (CURLSHcode rc = curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT); rc != CURLSHE_OK) {
    curl_share_cleanup(share);
    return std::unexpected(Error(curl_share_strerror(rc)));
  }
  return std::shared_ptr<ConnectionPool>(new ConnectionPool(share, rt::fork_generation()));
}

// The last transfer of the pool may still be leaving the multi handle;
// cleaning up on the transfer strand orders it after that.
ConnectionPool::~ConnectionPool() {
  if (made_here()) release_share(share_);
}

bool ConnectionPool::made_here() const { return generation_ == rt::fork_generation(); }

}  // namespace qavo::http::detail

#include "platform/runtime/join_all.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "platform/runtime/runtime.hpp"

namespace qavo::rt::detail {

namespace asio = boost::asio;

Task<std::vector<std::exception_ptr>> join_bodies(std::vector<Task<void>> bodies) {
  const Executor ex = child_executor(co_await asio::this_coro::executor);
  using Op = decltype(asio::co_spawn(ex, std::declval<Task<void>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(bodies.size());
  for (auto& body : bodies) ops.push_back(asio::co_spawn(ex, std::move(body), asio::deferred));
  // The group hands the caller's cancellation on to every member and, with
  // wait_for_all, cancels none of them because another one ended.
  auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                             .async_wait(asio::experimental::wait_for_all(), asio::deferred);
  co_return std::move(errors);
}

}  // namespace qavo::rt::detail

#pragma once
// The coroutine type of every asynchronous operation, and the runtime's executor.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace qavo::rt {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

}  // namespace qavo::rt

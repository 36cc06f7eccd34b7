#pragma once
// Opening a store from synchronous session building: the creation's outcome,
// or none on a runtime worker, which must not block.
#include <exception>
#include <optional>

#include "error.hpp"
#include "platform/runtime/runtime.hpp"

namespace qavo::api {

template <class T>
std::optional<Expected<T>> wait_for_store(rt::Task<Expected<T>> creating) {
  if (rt::on_worker_thread()) return std::nullopt;
  try {
    return rt::block_on(std::move(creating));
  } catch (const std::exception& e) {  // a runtime that could not be built
    return Expected<T>(std::unexpected(Error(e.what())));
  }
}

}  // namespace qavo::api

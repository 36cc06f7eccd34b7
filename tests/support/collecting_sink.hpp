#pragma once
// A stream sink that keeps the items it is given: a client's stream_into
// read into a list, to compare with what its channel carries.
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "llm/client.hpp"

namespace qavo::testing {

class CollectingSink final : public llm::StreamSink {
 public:
  // Wants no more items once it holds `wanted`.
  explicit CollectingSink(std::size_t wanted = std::numeric_limits<std::size_t>::max()) : wanted_(wanted) {}

  void opened() override { was_opened = true; }
  rt::Task<bool> take(llm::StreamEvent item) override {
    items.push_back(std::move(item));
    co_return items.size() < wanted_;
  }

  bool was_opened = false;
  std::vector<llm::StreamEvent> items;

 private:
  std::size_t wanted_;
};

}  // namespace qavo::testing

#pragma once
// ToolSource: a catalogue of tool definitions that changes while runs go on
// (a session's tool registry, which a tool server's new tools join). A loop
// whose settings follow one asks it before every model call, so that a tool
// added mid-run is offered at the run's next call.
#include <memory>
#include <vector>

#include "llm/types.hpp"

namespace qavo::agent {

class ToolSource {
 public:
  using List = std::vector<llm::ToolDefinition>;

  virtual ~ToolSource() = default;
  // The definitions to offer now, in name order; never null. The same
  // pointer for as long as they stay the same: a caller compares pointers,
  // not lists. Asked on a runtime worker before every model call, so it
  // never blocks beyond a short lock.
  virtual std::shared_ptr<const List> current() const = 0;
};

}  // namespace qavo::agent

/*
 * Takes a tool's lane from its exact-case table row, so "Read" gets Execute.
 */
#include "protocol/session_lane.hpp"

#include "protocol/tool_facts.hpp"

namespace qavo::protocol {

SessionLane from_tool_name(std::string_view tool_name) { return tool_facts(tool_name).lane; }

}  // namespace qavo::protocol

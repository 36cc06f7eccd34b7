#pragma once
// The peers of the tool-server tests: the SDK's server and the scripted
// fakes of tests/support, started with the venv's Python.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "mcp/config.hpp"
#include "mcp/transport/stdio.hpp"

namespace qavo::mcp::testing {

// Short enough to keep the suite fast, long enough for a loaded machine.
inline constexpr std::chrono::milliseconds kLimit{20000};

std::string python();
std::string sdk_server_script();
std::string fake_server_script();

// A configuration that starts the SDK server (or the fake with `scenario`).
McpServerConfig sdk_server_config(std::string name);
McpServerConfig fake_server_config(std::string name, std::string scenario);

std::shared_ptr<McpStdioTransport> start_fake(std::string scenario, std::chrono::milliseconds limit = kLimit);

// True once process `pid` is gone altogether (reaped), waiting at most `bound`.
bool process_gone(int pid, std::chrono::milliseconds bound = std::chrono::seconds(10));

// Polls `done` every 10 ms for at most `bound`.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds bound = std::chrono::seconds(15));

}  // namespace qavo::mcp::testing

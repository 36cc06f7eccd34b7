// Runs one search tool call and prints its output (its metadata, when it
// has any, as JSON on standard error):
//   bench_search_tools <grep|glob|agentic_search> <workspace> '<arguments as JSON>'
#include <cstdio>
#include <string>

#include "platform/json/value.hpp"
#include "platform/runtime/runtime.hpp"
#include "tools/builtin/agentic_search.hpp"
#include "tools/builtin/glob.hpp"
#include "tools/builtin/grep.hpp"

// Picks one of three stack-built tools through their shared base, parses the arguments, and blocks
// until the tool's coroutine ends; exit status 2 means unusable arguments, 1 a failed call.
int main(int argc, char** argv) {
  using namespace qavo;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <grep|glob|agentic_search> <workspace> <json arguments>\n", argv[0]);
    return 2;
  }
  const std::string tool_name = argv[1];
  const tools::builtin::GrepTool grep;
  const tools::builtin::GlobTool glob;
  const tools::builtin::AgenticSearchTool agentic_search;
  // Names other than the two tested select glob. The casts give the branches a common base type,
  // which the conditional needs to compile.
  const tools::Tool& tool = tool_name == "grep"             ? static_cast<const tools::Tool&>(grep)
                            : tool_name == "agentic_search" ? static_cast<const tools::Tool&>(agentic_search)
                                                            : glob;
  // With exceptions turned off by the false, malformed text gives a discarded value instead of
  // throwing.
  const auto args = json::Value::parse(argv[3], nullptr, false);
  if (args.is_discarded()) {
    std::fprintf(stderr, "arguments are not JSON\n");
    return 2;
  }
  const tools::ToolContext ctx(argv[2]);
  auto out = rt::block_on(tool.execute(args, ctx));
  // An error here carries no output; a tool that reports failure itself still has its content
  // printed below, then exits 1.
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error().to_string().c_str());
    return 1;
  }
  if (out->metadata) std::fprintf(stderr, "%s\n", out->metadata->dump().c_str());
  // Written by length, so zero bytes in the content do not cut it short.
  std::fwrite(out->content.data(), 1, out->content.size(), stdout);
  std::fputc('\n', stdout);
  return out->succeeded ? 0 : 1;
}

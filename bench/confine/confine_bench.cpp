// The start of a bash call let through by a pattern (confined: the ruleset
// built over the system folders, the session's scratch folder and the
// workspace, the child's restriction) beside the same
// call let through whole, in one run, in alternating rounds. Each call runs
// `cat` of a workspace file and its output is checked, so a refused or
// failed start cannot pass for a fast one; a file beside the workspace is
// first shown to be out of the confined calls' reach.
//   bench_confine [rounds] [calls per round]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process/confinement.hpp"
#include "platform/runtime/runtime.hpp"
#include "tools/builtin/bash.hpp"
#include "tools/builtin/shell_confinement.hpp"
#include "tools/scratch_folder.hpp"
#include "tools/tool_context.hpp"

namespace {

using namespace qavo;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Microseconds of one call, its work checked.
double call_us(const tools::ToolContext& ctx) {
  static const tools::builtin::BashTool bash;
  static const json::Value args = {{"command", "cat marker.txt"}};
  const auto start = Clock::now();
  auto out = rt::block_on(bash.execute(args, ctx));
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  if (!out || !out->succeeded || out->content != "marker\n") {
    std::fprintf(stderr, "a call did not do its work: %s\n",
                 out ? out->content.c_str() : out.error().to_string().c_str());
    std::exit(1);
  }
  return us;
}

// Whether `command` succeeds in `ctx`.
bool succeeds(const tools::ToolContext& ctx, const std::string& command) {
  static const tools::builtin::BashTool bash;
  auto out = rt::block_on(bash.execute(json::Value{{"command", command}}, ctx));
  return out && out->succeeded;
}

// Microseconds to make and remove one call's confinement, without a call.
double making_us(const stdfs::path& workspace, tools::ScratchFolder* scratch, int calls) {
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    auto made = tools::builtin::ShellConfinement::make(workspace, true, scratch);
    if (!made || !made->confined()) {
      std::fprintf(stderr, "no confinement was made\n");
      std::exit(1);
    }
    made->remove();
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 200;
  if (proc::landlock_abi() < 1) {
    std::puts("the kernel offers no Landlock: nothing to compare");
    return 0;
  }
  char pattern[] = "/tmp/qavo-bench-confine-XXXXXX";
  const stdfs::path workspace = ::mkdtemp(pattern);
  std::ofstream(workspace / "marker.txt") << "marker\n";
  // A repository of twenty top-level folders: the writable workspace is
  // then granted entry by entry, its costliest form.
  stdfs::create_directories(workspace / ".git");
  for (int i = 0; i < 20; ++i) stdfs::create_directories(workspace / ("dir" + std::to_string(i)));

  tools::ToolContext whole(workspace);
  // As a session's calls run: its scratch folder made once, for them all.
  tools::ToolContext confined(workspace);
  confined.admission = {true, true};
  confined.processes.scratch = std::make_shared<tools::ScratchFolder>();
  // The confined calls are held to the ruleset: a file beside the workspace
  // is out of their reach, and in reach of the whole ones.
  const stdfs::path beside = workspace.string() + "-beside";
  std::ofstream(beside) << "beside\n";
  const std::string show_beside = "cat ../" + beside.filename().string();
  const bool held = succeeds(whole, show_beside) && !succeeds(confined, show_beside);
  stdfs::remove(beside);
  if (!held) {
    std::fprintf(stderr, "the confined calls are not confined\n");
    stdfs::remove_all(workspace);
    return 1;
  }
  for (int i = 0; i < 10; ++i) (void)(call_us(whole) + call_us(confined));  // warm up

  // The two kinds alternate call by call, so a stall of this shared machine
  // falls on both alike; each round gives the median call of each kind.
  std::vector<double> w, c, m, ratios;
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> rw, rc;
    for (int i = 0; i < calls; ++i) {
      rw.push_back(call_us(whole));
      rc.push_back(call_us(confined));
    }
    w.push_back(median(rw));
    c.push_back(median(rc));
    m.push_back(making_us(confined.workspace, confined.processes.scratch.get(), calls));
    ratios.push_back(c.back() / w.back());
  }
  confined.processes.scratch.reset();
  stdfs::remove_all(workspace);
  const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf("bash call, let through whole: %.0f us (median of %d rounds of %d calls)\n", median(w), rounds,
              calls);
  std::printf("bash call, confined:          %.0f us (of which the ruleset and folder: %.0f us)\n", median(c),
              median(m));
  std::printf("ratio confined/whole: median %.3f, spread %.3f .. %.3f (goal: within 1.10)\n", median(ratios),
              *lo, *hi);
  return 0;
}

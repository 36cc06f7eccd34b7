// The team runner's own cost: a lead, four workers and a reviewer whose
// replies come after a timer (no model, no CPU of their own), run by the
// runner with the board beside the same nine calls made directly (the lead,
// the four workers side by side, the four reviews in turn). CPU of the whole
// process, its voluntary context switches (each a thread that slept and was
// woken) and wall time per team run, rounds interleaved, min-max. Then the
// same team at the default settings (polls 200 ms apart): its wall time over
// the critical path of the replies (the lead, one reply of the four workers
// side by side, the four reviews in turn: six delays), beside the calls by
// hand over the same path, per round.
//   bench_team_runner [rounds] [runs per round] [reply delay ms] [runs per round at the defaults]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/join_all.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "team/task_list.hpp"
#include "team/team_runner.hpp"

namespace {
using namespace qavo;

constexpr int kWorkers = 4;
constexpr const char* kTasks = R"({"tasks": ["a", "b", "c", "d"]})";

// Answers after the delay; counts its calls, so that the work is checked.
class Member final : public team::AgentExecutor {
 public:
  Member(std::string reply, std::chrono::milliseconds delay) : reply_(std::move(reply)), delay_(delay) {}
  rt::Task<Result<std::string>> execute(std::string) override {
    co_await rt::sleep(delay_);
    ++calls;
    co_return reply_;
  }
  std::atomic<int> calls = 0;

 private:
  std::string reply_;
  std::chrono::milliseconds delay_;
};

struct Members {
  explicit Members(std::chrono::milliseconds delay)
      : lead(std::make_shared<Member>(kTasks, delay)), reviewer(std::make_shared<Member>("APPROVED", delay)) {
    for (int i = 0; i < kWorkers; ++i) workers.push_back(std::make_shared<Member>("done", delay));
  }
  int calls() const {
    int n = lead->calls + reviewer->calls;
    for (const auto& w : workers) n += w->calls;
    return n;
  }
  std::shared_ptr<Member> lead, reviewer;
  std::vector<std::shared_ptr<Member>> workers;
};

std::size_t run_team(const Members& m, team::TeamConfig config) {
  team::TeamRunner runner(team::AgentTeam("bench", config));
  auto bind = [&](const std::string& id, team::TeamRole role, std::shared_ptr<Member> member) {
    runner.team().add_member(id, role);
    (void)runner.bind_session(id, std::move(member));
  };
  bind("lead", team::TeamRole::Lead, m.lead);
  for (int i = 0; i < kWorkers; ++i)
    bind("worker-" + std::to_string(i + 1), team::TeamRole::Worker, m.workers[i]);
  bind("reviewer", team::TeamRole::Reviewer, m.reviewer);
  auto out = rt::block_on(runner.run_until_done("goal"));
  return out ? out->done_tasks.size() : 0;
}
// Polls 1 ms apart: the runner's own CPU, with no poll interval in the wall
// time (the defaults have a section of their own below).
std::size_t by_runner(const Members& m) { return run_team(m, {.poll_interval_ms = 1}); }
std::size_t at_defaults(const Members& m) { return run_team(m, team::TeamConfig{}); }

// The same calls without a board: what the members' replies alone cost.
rt::Task<std::size_t> wired(const Members* m) {
  auto listed = co_await m->lead->execute("goal");
  auto tasks = team::parse_task_list(*listed);
  std::vector<rt::Task<Result<std::string>>> work;
  for (std::size_t i = 0; i < tasks->size(); ++i)
    work.push_back(m->workers[i % kWorkers]->execute((*tasks)[i]));
  auto results = co_await rt::join_all(std::move(work));
  std::size_t approved = 0;
  for (auto& r : results) {
    auto verdict = co_await m->reviewer->execute(**r);
    approved += verdict->find("APPROVED") != std::string::npos;
  }
  co_return approved;
}
std::size_t by_hand(const Members& m) { return rt::block_on(wired(&m)); }

struct Usage {
  double cpu_ms;
  long wakes;  // voluntary context switches, every thread of the process
};

Usage usage() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return {(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3,
          u.ru_nvcsw};
}

struct Spread {
  std::vector<double> cpu, wakes, wall;
};

void measure(std::size_t (*run)(const Members&), std::chrono::milliseconds delay, int runs, Spread& into) {
  Members m(delay);
  const Usage before = usage();
  const auto w = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i)
    if (run(m) != 4) std::fprintf(stderr, "a team run did not finish its tasks\n"), std::exit(1);
  if (m.calls() != 9 * runs)
    std::fprintf(stderr, "%d member calls, not %d\n", m.calls(), 9 * runs), std::exit(1);
  const Usage after = usage();
  into.cpu.push_back((after.cpu_ms - before.cpu_ms) / runs);
  into.wakes.push_back(static_cast<double>(after.wakes - before.wakes) / runs);
  into.wall.push_back(
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w).count() / runs);
}

void print(const char* name, const Spread& s) {
  auto [cmin, cmax] = std::ranges::minmax(s.cpu);
  auto [smin, smax] = std::ranges::minmax(s.wakes);
  auto [wmin, wmax] = std::ranges::minmax(s.wall);
  std::printf("  %-28s CPU %6.3f-%6.3f ms/run; wakes %5.1f-%5.1f /run; wall %6.1f-%6.1f ms/run\n", name, cmin,
              cmax, smin, smax, wmin, wmax);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 40;
  const std::chrono::milliseconds delay(argc > 3 ? std::atoi(argv[3]) : 5);
  const int default_runs = argc > 4 ? std::atoi(argv[4]) : 4;
  Members warm(delay);
  (void)by_runner(warm), (void)by_hand(warm);
  Spread runner, hand;
  for (int r = 0; r < rounds; ++r) {
    measure(by_runner, delay, runs, runner);
    measure(by_hand, delay, runs, hand);
  }
  std::printf(
      "team of a lead, %d workers and a reviewer, 4 tasks, replies after %lld ms; %d rounds x %d runs:\n",
      kWorkers, static_cast<long long>(delay.count()), rounds, runs);
  print("team runner (period 1 ms)", runner);
  print("the same calls by hand", hand);
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) ratios.push_back(runner.cpu[r] / hand.cpu[r]);
  auto [low, high] = std::ranges::minmax(ratios);
  std::printf("  runner / by hand, CPU: %.2f-%.2fx (per round)\n", low, high);

  // At the defaults: what a team of prompt replies waits beyond their path.
  Spread defaults, path;
  for (int r = 0; r < rounds; ++r) {
    measure(at_defaults, delay, default_runs, defaults);
    measure(by_hand, delay, default_runs, path);
  }
  const double critical_ms = 6.0 * static_cast<double>(delay.count());
  auto over_path = [&](const Spread& s) {
    auto [lo, hi] = std::ranges::minmax(s.wall);
    return std::pair{lo / critical_ms, hi / critical_ms};
  };
  const auto [team_lo, team_hi] = over_path(defaults);
  const auto [hand_lo, hand_hi] = over_path(path);
  std::printf("at the default settings (polls 200 ms apart), %d rounds x %d runs; critical path %.0f ms:\n",
              rounds, default_runs, critical_ms);
  print("team runner (defaults)", defaults);
  print("the same calls by hand", path);
  std::printf(
      "  wall / critical path: team runner %.2f-%.2fx, by hand %.2f-%.2fx (per round); %s (<= 1.2x)\n",
      team_lo, team_hi, hand_lo, hand_hi, team_hi <= 1.2 ? "goal met" : "goal NOT met");
}

#pragma once
// Internal to the process layer: the reaper, a process of the host's that
// makes one program and stays until every process under it is gone.
//
// It is made by a real fork of the spawner thread (no handlers run, nothing
// shared), never executes another program and uses only system calls. It is
// a child subreaper, so every orphan under the program, `setsid` ones
// included, becomes its child instead of init's. It writes to its status
// pipe the program's pid (or minus the errno of its failed start) and,
// when the program ends, its wait status; it leaves once no descendant is
// left. On a kill order, the end of its control pipe (the host closed it,
// or died) or the host's death, it kills every descendant, round after
// round until none is left, and leaves.
//
// Its exit sends the host no signal: no waitpid(-1) of the host reaps it and
// an ignored SIGCHLD does not discard it; the host waits for it with __WALL.
#include <sys/types.h>

#include "platform/process/launch.hpp"

namespace qavo::proc::detail {

// Control bytes: the signal number, with kGroupOrder set for the
// program's process group. SIGKILL to the group ends the whole tree.
inline constexpr unsigned char kGroupOrder = 0x80;

// Runs in the new reaper; never returns.
[[noreturn]] void reaper_main(const LaunchPlan& plan, pid_t host, char* stack_top);

// The program's start, from the reaper (launch.cpp): its pid, or -1 with
// `error` set. System calls only.
pid_t start_program(const LaunchPlan& plan, char* stack_top, int& error);

}  // namespace qavo::proc::detail

#pragma once
// The body of one subagent's task: runs its configuration once, as a child
// session of the orchestrator's Agent streamed through AgentSession::stream,
// or, without an Agent, as the placeholder run (five simulated steps that
// let a host exercise the orchestration API without a model). Between events
// it takes control signals off the channel: pause holds the run, and the
// child itself before its next model or tool call (pause_gate.hpp); cancel
// cancels the child's run and ends. Only this task writes the
// subagent's state and activity after the spawn.
#include <memory>
#include <string>

#include "api/agent.hpp"
#include "api/session_options.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/records.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/task.hpp"
#include "subagents/agent_definition.hpp"

namespace qavo::orchestrator {

struct RunnerParts {
  std::string id;
  SubAgentConfig config;                    // the runner's own copy
  std::shared_ptr<const api::Agent> agent;  // none: the placeholder run
  api::SessionOptions inherited;            // what the child keeps of its parent
  EventSender event_tx;
  rt::Receiver<ControlSignal> control_rx;
  SharedState state;
  SharedActivity activity;
  SessionTable sessions;
  FinishedFlag finished;       // set on every way out, after the last event
  FinalSlot final_event;       // the completed event, kept before it is sent
  UnappliedSignals unapplied;  // lowered once each taken signal is applied
};

// Runs to the final state and its "sub_agent_completed" event; never throws
// but for its own cancellation.
rt::Task<void> run_subagent(RunnerParts parts);

// The child session's options: the inherited collaborators, the directories,
// the turn limit, the lane settings, and for a permissive subagent a checker
// that allows what the parent allows (and, without a parent checker, every
// call), never what the parent asks about or denies nor what the subagent's
// or its `definition`'s deny rules match.
// Blocks briefly (a permission policy resolves the workspace's links).
api::SessionOptions child_options(const SubAgentConfig& config, const api::SessionOptions& inherited,
                                  const subagents::AgentDefinition* definition = nullptr);

}  // namespace qavo::orchestrator

#pragma once
// The agent's long-term memory facade, held by shared reference: a session
// creates one and shares it with the run settings of every run.
namespace qavo::memory {

class AgentMemory;

}  // namespace qavo::memory

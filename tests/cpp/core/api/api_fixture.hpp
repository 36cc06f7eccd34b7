#pragma once
// What the api tests share: a configuration an agent can be built from, an
// agent over the scripted model client, and the environment variables a
// test changes restored afterwards.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/agent.hpp"
#include "support/fake_llm_client.hpp"

namespace qavo::testing {

// Two providers with keys: anthropic/claude-sonnet (the default, priced at
// 1000 and 2000 dollars per million prompt and completion tokens) and
// openai/gpt-4o; the model id "org/model-x" under openai holds a "/".
extern const char* const kAgentHcl;

// An agent from kAgentHcl whose default client is `client`.
std::shared_ptr<api::Agent> make_agent(std::shared_ptr<llm::LlmClient> client);

// Sets or unsets environment variables for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace qavo::testing

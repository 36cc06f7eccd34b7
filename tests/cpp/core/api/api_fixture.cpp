#include "api_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/runtime/runtime.hpp"

namespace qavo::testing {

const char* const kAgentHcl = R"(
default_model = "anthropic/claude-sonnet"
max_tool_rounds = 7
providers {
  name = "anthropic"
  api_key = "sk-ant-test"
  base_url = "http://127.0.0.1:9"
  models {
    id = "claude-sonnet"
    cost {
      input = 1000
      output = 2000
    }
  }
}
providers {
  name = "openai"
  api_key = "sk-openai-test"
  base_url = "http://127.0.0.1:9"
  models {
    id = "gpt-4o"
  }
  models {
    id = "org/model-x"
  }
}
)";

std::shared_ptr<api::Agent> make_agent(std::shared_ptr<llm::LlmClient> client) {
  auto built = rt::block_on(api::Agent::create(kAgentHcl));
  EXPECT_TRUE(built.has_value()) << built.error().to_string();
  const api::Agent& a = **built;
  return std::make_shared<api::Agent>(std::move(client), a.code_config(), a.config());
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace qavo::testing

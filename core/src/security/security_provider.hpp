#pragma once
// Screening of the text that flows into and out of a run: prompts are
// recorded, tool outputs and replies come back redacted. Shared between the
// runs of a session and called from several threads at once.
#include <string>
#include <string_view>

namespace qavo::security {

class SecurityProvider {
 public:
  virtual ~SecurityProvider() = default;

  // Records the sensitive data found in a run's prompt.
  virtual void taint_input(std::string_view text) = 0;
  // The text with each sensitive match replaced by its label.
  virtual std::string sanitize_output(std::string_view text) = 0;
  // Forgets everything taint_input recorded.
  virtual void wipe() = 0;
  // Lets the provider install hooks of its own; the system never calls it.
  virtual void register_hooks() = 0;
  // Lets the provider release what it holds; the system never calls it.
  virtual void teardown() = 0;
};

}  // namespace qavo::security

#pragma once
// Screening of the text that flows into and out of a run: prompts are
// recorded, tool outputs and replies come back redacted, whole or as they
// stream. Shared between the runs of a session and called from several
// threads at once.
#include <memory>
#include <string>
#include <string_view>

namespace qavo::security {

// Redacts one text that arrives in pieces so that what it gives, joined,
// is what sanitize_output gives for the whole. Used by one caller at a time.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // The redacted text that no later piece can change; the rest is held back.
  virtual std::string push(std::string_view piece) = 0;
  // The text has ended: what was held back, redacted. A later push begins
  // another text.
  virtual std::string finish() = 0;
};

class SecurityProvider {
 public:
  virtual ~SecurityProvider() = default;

  // Records the sensitive data found in a run's prompt.
  virtual void taint_input(std::string_view text) = 0;
  // The text with each sensitive match replaced by its label.
  virtual std::string sanitize_output(std::string_view text) = 0;
  // A redactor for one streamed text. This one holds everything back until
  // finish, which redacts the whole; a provider that knows how far its
  // matches can reach releases text sooner.
  virtual std::unique_ptr<OutputStream> sanitize_stream();
  // Forgets everything taint_input recorded.
  virtual void wipe() = 0;
  // Lets the provider install hooks of its own; the system never calls it.
  virtual void register_hooks() = 0;
  // Lets the provider release what it holds; the system never calls it.
  virtual void teardown() = 0;
};

// The provider's redactor, or, without a provider, one that gives each piece
// back as it comes.
std::unique_ptr<OutputStream> open_output_stream(SecurityProvider* provider);

}  // namespace qavo::security

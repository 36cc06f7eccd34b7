/*
 * Collects the settings of a program to start; each setter stores its value and returns the same
 * Command, so calls chain. Nothing is checked or started here.
 */
#include "platform/process/command.hpp"

namespace qavo::proc {

Command::Command(std::string program) : program_(std::move(program)) {}

Command& Command::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}

Command& Command::args(std::vector<std::string> values) {
  for (auto& v : values) args_.push_back(std::move(v));
  return *this;
}

Command& Command::cwd(std::filesystem::path dir) {
  cwd_ = std::move(dir);
  return *this;
}

Command& Command::env(std::string name, std::string value) {
  env_[std::move(name)] = std::move(value);
  return *this;
}

Command& Command::env_remove(std::string name) {
  // A stored nullopt, not an erase: erasing would only undo an earlier env() and let the inherited
  // value through.
  env_[std::move(name)] = std::nullopt;
  return *this;
}

Command& Command::env_clear() {
  // Order counts: env("A", "1") before this call is lost, after it is kept, and env_clear_ stays
  // set either way.
  env_.clear();
  env_clear_ = true;
  return *this;
}

Command& Command::stdin_mode(Stdio mode) {
  stdin_ = mode;
  return *this;
}

Command& Command::stdout_mode(Stdio mode) {
  stdout_ = mode;
  return *this;
}

Command& Command::stderr_mode(Stdio mode) {
  stderr_ = mode;
  return *this;
}

Command& Command::own_group(bool on) {
  own_group_ = on;
  return *this;
}

Command& Command::kill_on_drop(bool on) {
  kill_on_drop_ = on;
  return *this;
}

Command& Command::confine(std::shared_ptr<const Confinement> rules) {
  confinement_ = std::move(rules);
  return *this;
}

Command& Command::contain(bool on) {
  contain_ = on;
  return *this;
}

Command& Command::member_of(std::shared_ptr<ChildSet> set) {
  member_of_ = std::move(set);
  return *this;
}

}  // namespace qavo::proc

#pragma once
// What to start: a program with its arguments, working directory, environment
// and standard streams. No shell is involved; run `bash -c` for shell syntax.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.hpp"

namespace qavo::proc {

class Child;
class ChildSet;
class Confinement;

// Where one standard stream of the child goes.
enum class Stdio {
  piped,    // a new pipe, reached through the Child
  null,     // /dev/null
  inherit,  // the parent's own stream
};

class Command {
 public:
  // A program without a slash is searched in the child's PATH (the overlay's
  // PATH when it sets one, else the parent's, else "/bin:/usr/bin").
  explicit Command(std::string program);

  Command& arg(std::string value);
  Command& args(std::vector<std::string> values);  // appended in order
  // Working directory of the child; a relative program path is taken from it.
  Command& cwd(std::filesystem::path dir);
  // Sets a variable on top of the inherited environment (last call wins).
  Command& env(std::string name, std::string value);
  // Removes an inherited variable.
  Command& env_remove(std::string name);
  // Starts from an empty environment; forgets earlier env() and env_remove().
  Command& env_clear();
  // Unset streams are inherited by spawn(); run() has its own defaults.
  Command& stdin_mode(Stdio mode);
  Command& stdout_mode(Stdio mode);
  Command& stderr_mode(Stdio mode);
  // On by default: the child leads a new process group, so that
  // Child::kill_group() reaches its descendants too.
  Command& own_group(bool on);
  // On by default: destroying the Child while the program runs kills it (its
  // whole group when it leads one). Either way the child is reaped.
  Command& kill_on_drop(bool on);
  // The started child joins `set` before any other thread can ask the set to
  // kill its members, so a kill_all that races the start still reaches it.
  Command& member_of(std::shared_ptr<ChildSet> set);
  // The child holds itself to `rules` before it runs the program
  // (confinement.hpp); the program and all it starts stay held.
  Command& confine(std::shared_ptr<const Confinement> rules);
  // Off by default: the program is made by a reaper of its own, which every
  // process started under it (at any depth, `setsid` ones included) cannot
  // outlive: they all end when the program is killed with kill_group(SIGKILL),
  // when the Child and every ChildSet holding it are gone, and when this
  // process dies, however it dies. Until then they may outlive the program;
  // a set it is a member of keeps them, and kill_all() ends them. Builds
  // without reapers (ThreadSanitizer) start the program as without.
  Command& contain(bool on);

  // Starts the program. A failure (program not found or not executable,
  // missing working directory) is a value whose message is the system's text,
  // e.g. "No such file or directory (os error 2)". The child is killed when
  // this process dies, however it dies (the rest of its group is not).
  Expected<Child> spawn() const;

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  std::optional<Stdio> stdin_mode() const { return stdin_; }
  std::optional<Stdio> stdout_mode() const { return stdout_; }
  std::optional<Stdio> stderr_mode() const { return stderr_; }

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::optional<std::filesystem::path> cwd_;
  std::map<std::string, std::optional<std::string>> env_;  // nullopt: removed
  bool env_clear_ = false;
  std::optional<Stdio> stdin_, stdout_, stderr_;
  bool own_group_ = true;
  bool kill_on_drop_ = true;
  bool contain_ = false;
  std::shared_ptr<ChildSet> member_of_;
  std::shared_ptr<const Confinement> confinement_;
};

}  // namespace qavo::proc

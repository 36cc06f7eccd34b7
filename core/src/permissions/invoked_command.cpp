#include "permissions/invoked_command.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qavo::permissions {
namespace {

// A program that runs the command in its arguments, and the options of its
// own that take the next word (or, short, the rest of their word) as a value.
struct Wrapper {
  std::string_view name;
  std::string_view valued_letters;
  std::array<std::string_view, 6> valued_long;
  bool takes_assignments = false;  // NAME=VALUE words before the command
  int operands = 0;                // words of its own after the options (timeout's duration)
  // Options that make the command of each input line (xargs -I): the
  // program is then not known.
  std::string_view replacing_letters = {};
  std::string_view replacing_long = {};
};

constexpr std::array kWrappers = {
    Wrapper{.name = "builtin", .valued_letters = "", .valued_long = {}},
    Wrapper{.name = "command", .valued_letters = "", .valued_long = {}},
    Wrapper{.name = "exec", .valued_letters = "a", .valued_long = {}},
    Wrapper{.name = "nice", .valued_letters = "n", .valued_long = {"--adjustment"}},
    Wrapper{.name = "nohup", .valued_letters = "", .valued_long = {}},
    // bash's reserved word takes -p; the program of that name also these.
    Wrapper{.name = "time", .valued_letters = "fo", .valued_long = {"--format", "--output"}},
    Wrapper{.name = "timeout",
            .valued_letters = "ks",
            .valued_long = {"--kill-after", "--signal"},
            .operands = 1},
    Wrapper{.name = "env",
            .valued_letters = "uCS",
            .valued_long = {"--unset", "--chdir", "--split-string"},
            .takes_assignments = true},
    Wrapper{.name = "xargs",
            .valued_letters = "adEILnPs",
            .valued_long = {"--arg-file", "--delimiter", "--max-args", "--max-procs", "--max-chars",
                            "--process-slot-var"},
            .replacing_letters = "Ii",
            .replacing_long = "--replace"},
};

// Shells, which run the text of -c as a line, and without it or a script
// file read their commands from standard input.
constexpr std::array<std::string_view, 7> kShells = {"ash", "bash", "dash", "ksh", "mksh", "sh", "zsh"};

// git's global options that take the next word as their value.
constexpr std::array<std::string_view, 8> kGitValuedOptions = {
    "-C", "-c", "--git-dir", "--work-tree", "--namespace", "--config-env", "--super-prefix", "--attr-source"};

bool is_env_assignment(std::string_view word) {
  const std::size_t eq = word.find('=');
  return eq != std::string_view::npos && eq > 0 && is_assignment_word(word.substr(0, eq + 1));
}

// env -S "a b": the words of the string stand in its place.
std::vector<std::string> split_string(std::string_view value) {
  std::vector<std::string> words;
  const auto commands = shell_commands(value);
  if (!commands.empty())
    for (const ShellWord& w : commands.front().words) words.push_back(w.text);
  return words;
}

// Past the options (and, for env, the assignments) of the wrapper whose
// name stands at args[at]: where the command it runs begins. env's -S
// splices its string's words into `args`, where they are read on.
// `replacing` is set by an option that makes the command of the input.
std::size_t past_options(const Wrapper& wrapper, std::vector<std::string>& args, std::size_t at,
                         bool& replacing) {
  std::size_t i = at + 1;
  while (i < args.size()) {
    const std::string& w = args[i];
    if (w == "--") return i + 1;
    if (wrapper.takes_assignments && (w == "-" || is_env_assignment(w))) {
      ++i;
      continue;
    }
    if (!w.starts_with('-') || w.size() < 2) return i;
    if (w.starts_with("--")
            ? !wrapper.replacing_long.empty() && w.substr(0, w.find('=')) == wrapper.replacing_long
            : w.find_first_of(wrapper.replacing_letters, 1) != std::string::npos &&
                  !wrapper.replacing_letters.empty())
      replacing = true;
    std::optional<std::string> value;  // the option's value, when it takes one
    bool splits = false;               // env -S: the value's words stand in the option's place
    std::size_t next = i + 1;
    if (w.starts_with("--")) {
      const std::size_t eq = w.find('=');
      const std::string_view name = std::string_view(w).substr(0, eq);
      if (eq != std::string::npos)
        value = w.substr(eq + 1);
      else if (std::ranges::find(wrapper.valued_long, name) != wrapper.valued_long.end() &&
               next < args.size())
        value = args[next++];
      splits = name == "--split-string";
    } else {
      for (std::size_t k = 1; k < w.size(); ++k) {
        if (wrapper.valued_letters.find(w[k]) == std::string_view::npos) continue;
        if (k + 1 < w.size())
          value = w.substr(k + 1);
        else if (next < args.size())
          value = args[next++];
        splits = w[k] == 'S';
        break;
      }
    }
    if (splits && value) {
      auto words = split_string(*value);
      const auto from = args.begin() + static_cast<std::ptrdiff_t>(i);
      args.insert(args.erase(from, from + static_cast<std::ptrdiff_t>(next - i)), words.begin(), words.end());
      continue;
    }
    i = next;
  }
  return i;
}

std::size_t past_wrapper(const Wrapper& wrapper, std::vector<std::string>& args, std::size_t at,
                         bool& replacing) {
  return std::min(past_options(wrapper, args, at, replacing) + wrapper.operands, args.size());
}

const Wrapper* wrapper_named(std::string_view name) {
  const auto it = std::ranges::find(kWrappers, name, &Wrapper::name);
  return it != kWrappers.end() ? &*it : nullptr;
}

// The words a brace expansion makes of `word` ("a{b,c}d": "abd", "acd"),
// at most `limit` of them; a word without one is itself.
void brace_words(const std::string& word, std::vector<std::string>& out, std::size_t limit) {
  if (out.size() >= limit) return;
  for (std::size_t open = word.find('{'); open != std::string::npos; open = word.find('{', open + 1)) {
    std::vector<std::size_t> commas;
    int depth = 0;
    std::size_t close = open + 1;
    for (; close < word.size(); ++close) {
      if (word[close] == '{') ++depth;
      if (word[close] == '}' && depth-- == 0) break;
      if (word[close] == ',' && depth == 0) commas.push_back(close);
    }
    if (close >= word.size() || commas.empty()) continue;
    commas.push_back(close);
    std::size_t from = open + 1;
    for (std::size_t comma : commas) {
      brace_words(word.substr(0, open) + word.substr(from, comma - from) + word.substr(close + 1), out,
                  limit);
      from = comma + 1;
    }
    return;
  }
  out.push_back(word);
}

bool is_shell(std::string_view name) { return std::ranges::find(kShells, name) != kShells.end(); }

// What a shell's words (its name first) give it to run: the string of -c,
// or its standard input when neither that nor a script file is named.
// Options that take a value (-o, -O, --rcfile, --init-file) are passed over.
struct ShellScript {
  std::optional<std::string> command;  // the -c string
  bool reads_input = false;
};
ShellScript shell_script(std::span<const std::string> words) {
  bool c = false;
  bool s = false;
  std::size_t i = 1;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--" || w == "-") {
      i += w == "--" ? 1 : 0;
      break;
    }
    if (w.size() < 2 || (w.front() != '-' && w.front() != '+')) break;
    if (w.starts_with("--")) {
      if (w == "--rcfile" || w == "--init-file") ++i;
      continue;
    }
    for (char letter : std::string_view(w).substr(1)) {
      c |= letter == 'c';
      s |= letter == 's';
      if (letter == 'o' || letter == 'O') ++i;
    }
  }
  if (c) return {.command = i < words.size() ? std::optional(words[i]) : std::nullopt, .reads_input = false};
  return {.command = std::nullopt, .reads_input = s || i >= words.size() || words[i] == "-"};
}

// hash -p and alias NAME=VALUE: a later command's name runs something else.
bool changes_names(std::span<const std::string> words) {
  const auto rest = words.subspan(1);
  if (words.front() == "hash")
    return std::ranges::any_of(rest, [](const std::string& w) {
      return w.starts_with('-') && !w.starts_with("--") && w.find('p') != std::string::npos;
    });
  if (words.front() == "alias")
    return std::ranges::any_of(rest, [](const std::string& w) { return w.find('=') != std::string::npos; });
  return false;
}

// The text `command` runs as a line of its own: eval's words joined, trap's
// action (none when it only prints), a shell's -c string.
std::optional<std::string> nested_line(const InvokedCommand& command) {
  const std::span<const std::string> words = command.words;
  const std::string& name = words.front();
  if (name == "eval") {
    std::string text;
    for (const std::string& w : words.subspan(1)) {
      if (!text.empty()) text += ' ';
      text += w;
    }
    return text;
  }
  if (name == "trap") {
    // trap [-lp] [[action] signal...]: "-" as the action resets the signals.
    const std::size_t at = words.size() > 1 && words[1] == "--" ? 2 : 1;
    if (at >= words.size() || words[at] == "-p" || words[at] == "-l" || words[at] == "-") return std::nullopt;
    return words[at];
  }
  if (is_shell(name)) return shell_script(words).command;
  return std::nullopt;
}

// Texts run as lines nested deeper than this are not read (the caller is
// told), as substitutions nested too deep are not.
constexpr int kMaxNesting = 16;

void collect(std::string_view line, int depth, std::vector<InvokedCommand>& out, bool& unread,
             std::vector<std::string>* targets) {
  bool too_deep = false;
  const std::vector<ShellCommand> commands = shell_commands(line, &too_deep);
  unread |= too_deep;
  for (const ShellCommand& command : commands) {
    if (targets) targets->insert(targets->end(), command.targets.begin(), command.targets.end());
    std::optional<InvokedCommand> invoked = invoked_command(command);
    if (!invoked) continue;
    if (const std::optional<std::string> nested = nested_line(*invoked)) {
      if (depth >= kMaxNesting)
        unread = true;
      else
        collect(*nested, depth + 1, out, unread, targets);
    }
    out.push_back(std::move(*invoked));
  }
}

}  // namespace

bool may_name(std::string_view word, std::string_view name) {
  std::vector<std::string> words;
  brace_words(std::string(word), words, 64);
  const std::string wanted(name);
  return std::ranges::any_of(words, [&](const std::string& w) {
    const std::string base(program_name(w));
    return base == wanted || ::fnmatch(base.c_str(), wanted.c_str(), 0) == 0;
  });
}

std::string_view program_name(std::string_view word) {
  const std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

std::size_t git_subcommand_at(std::span<const std::string> args) {
  std::size_t i = 0;
  while (i < args.size() && args[i].starts_with('-'))
    i += std::ranges::find(kGitValuedOptions, args[i]) != kGitValuedOptions.end() ? 2 : 1;
  return std::min(i, args.size());
}

std::optional<InvokedCommand> invoked_command(const ShellCommand& command) {
  // Assignments and reserved words come before the program; "time" is
  // taken as the wrapper it also is, with its options.
  std::size_t first = 0;
  for (; first < command.words.size(); ++first) {
    const std::string& raw = command.words[first].raw;
    if (raw == "time" || !(is_assignment_word(raw) || is_reserved_word(raw))) break;
  }
  std::vector<std::string> args;
  for (std::size_t i = first; i < command.words.size(); ++i) args.push_back(command.words[i].text);

  std::size_t at = 0;
  bool replacing = false;
  // Each wrapper takes at least its own word, so this ends.
  while (at < args.size())
    if (const Wrapper* w = wrapper_named(program_name(args[at])))
      at = past_wrapper(*w, args, at, replacing);
    else
      break;
  if (at >= args.size()) return std::nullopt;

  InvokedCommand out;
  out.program = args[at];
  // The program's word is the line's own one, unless a wrapper's -S made it.
  const std::size_t word = first + at;
  const bool own_word = word < command.words.size() && command.words[word].text == out.program;
  out.program_expands =
      own_word ? command.words[word].expands : out.program.find_first_of("*?[{") != std::string::npos;
  out.words.emplace_back(program_name(out.program));
  std::span<const std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(at) + 1, args.end());
  if (out.words.front() == "git") rest = rest.subspan(git_subcommand_at(rest));
  out.words.insert(out.words.end(), rest.begin(), rest.end());
  for (const std::string& w : out.words) {
    if (!out.text.empty()) out.text += ' ';
    out.text += w;
  }
  const bool substitutes =
      own_word ? command.words[word].substitutes : out.program.find_first_of("$`") != std::string::npos;
  out.any_program = substitutes || replacing || changes_names(out.words) ||
                    (is_shell(out.words.front()) && shell_script(out.words).reads_input);
  return out;
}

std::vector<InvokedCommand> invoked_commands(std::string_view line, bool& unread,
                                             std::vector<std::string>* targets) {
  std::vector<InvokedCommand> out;
  collect(line, 0, out, unread, targets);
  return out;
}

}  // namespace qavo::permissions

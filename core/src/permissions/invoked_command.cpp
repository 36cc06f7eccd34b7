#include "permissions/invoked_command.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace qavo::permissions {
namespace {

// A program that runs the command in its arguments, and the options of its
// own that take the next word (or, short, the rest of their word) as a value.
struct Wrapper {
  std::string_view name;
  std::string_view valued_letters;
  std::array<std::string_view, 3> valued_long;
  bool takes_assignments;  // NAME=VALUE words before the command
};

constexpr std::array kWrappers = {
    Wrapper{"command", "", {}, false},
    Wrapper{"exec", "a", {}, false},
    Wrapper{"nohup", "", {}, false},
    // bash's reserved word takes -p; the program of that name also these.
    Wrapper{"time", "fo", {"--format", "--output"}, false},
    Wrapper{"env", "uCS", {"--unset", "--chdir", "--split-string"}, true},
};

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
std::size_t past_wrapper(const Wrapper& wrapper, std::vector<std::string>& args, std::size_t at) {
  std::size_t i = at + 1;
  while (i < args.size()) {
    const std::string& w = args[i];
    if (w == "--") return i + 1;
    if (wrapper.takes_assignments && (w == "-" || is_env_assignment(w))) {
      ++i;
      continue;
    }
    if (!w.starts_with('-') || w.size() < 2) return i;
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
  // Each wrapper takes at least its own word, so this ends.
  while (at < args.size())
    if (const Wrapper* w = wrapper_named(program_name(args[at])))
      at = past_wrapper(*w, args, at);
    else
      break;
  if (at >= args.size()) return std::nullopt;

  InvokedCommand out;
  out.program = args[at];
  // The program's word is the line's own one, unless a wrapper's -S made it.
  const std::size_t word = first + at;
  out.program_expands = word < command.words.size() && command.words[word].text == out.program
                            ? command.words[word].expands
                            : out.program.find_first_of("*?[{") != std::string::npos;
  out.words.emplace_back(program_name(out.program));
  std::span<const std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(at) + 1, args.end());
  if (out.words.front() == "git") rest = rest.subspan(git_subcommand_at(rest));
  out.words.insert(out.words.end(), rest.begin(), rest.end());
  for (const std::string& w : out.words) {
    if (!out.text.empty()) out.text += ' ';
    out.text += w;
  }
  return out;
}

}  // namespace qavo::permissions

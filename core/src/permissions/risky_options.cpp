#include "permissions/risky_options.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "permissions/invoked_command.hpp"
#include "permissions/sed_script.hpp"

namespace qavo::permissions {
namespace {

enum class Form : std::uint8_t {
  // "--name", "--name=value" or a shorter start of the name ("--to-com"),
  // which the option parsers take as the name when no other option begins so.
  Long,
  // A letter among the short options of one word ("-xIf"), also where it
  // may be the value of an earlier letter; tar reads a first word without
  // the "-" so too ("tar xIf ...").
  Letter,
  // The word itself; a final "*" takes any rest ("-fprint*").
  Word,
  // sed: a script that runs or writes (sed_script_runs_or_writes), or one
  // read from a file.
  Script,
  // git config: anything but its reading forms.
  ConfigChange,
  // The first operand after the subcommand names this action of it
  // ("bundle create", "submodule foreach").
  Action,
  // "-c name=value" or "--config name=value" (git's configuration given to
  // a subcommand): a "-c" whose value holds "=", in its word or the next.
  ConfigValue,
  // uniq: a second operand, which names the output file.
  SecondOperand,
};

// Where the option counts: anywhere after the program, only among git's
// global options (before the subcommand), only after the subcommand named,
// or after whatever subcommand there is.
enum class Place : std::uint8_t { Anywhere, Global, After, AfterAny };

struct RiskyOption {
  std::string_view program;
  Form form;
  std::string_view option;
  Place place = Place::Anywhere;
  std::string_view subcommand = {};
};

constexpr auto kLong = Form::Long;
constexpr auto kLetter = Form::Letter;
constexpr auto kWord = Form::Word;

// One row per option, the programs in order; a program is judged by all its rows.
constexpr std::array kRiskyOptions = {
    // find: actions that run programs, delete, or write to a named file.
    RiskyOption{"find", kWord, "-exec"},
    RiskyOption{"find", kWord, "-execdir"},
    RiskyOption{"find", kWord, "-ok"},
    RiskyOption{"find", kWord, "-okdir"},
    RiskyOption{"find", kWord, "-delete"},
    RiskyOption{"find", kWord, "-fprint*"},
    RiskyOption{"find", kWord, "-fls"},
    // git: configuration given on the line sets pagers, editors, hooks and
    // filters; another repository, work tree or program directory brings
    // its own configuration and programs, and a diff without an index reads
    // files outside the repository; the others run a program or write a
    // file by name.
    RiskyOption{"git", kWord, "-c", Place::Global},
    RiskyOption{"git", kWord, "-C", Place::Global},
    RiskyOption{"git", kLong, "--config-env", Place::Global},
    RiskyOption{"git", kLong, "--exec-path", Place::Global},
    RiskyOption{"git", kLong, "--git-dir", Place::Global},
    RiskyOption{"git", kLong, "--work-tree", Place::Global},
    RiskyOption{"git", Form::ConfigValue, "", Place::AfterAny},
    RiskyOption{"git", kLong, "--config", Place::AfterAny},
    RiskyOption{"git", kLong, "--no-index", Place::AfterAny},
    RiskyOption{"git", kLong, "--output"},
    RiskyOption{"git", kLong, "--output-directory"},
    RiskyOption{"git", kLetter, "O"},
    RiskyOption{"git", kLong, "--open-files-in-pager"},
    RiskyOption{"git", kLong, "--upload-pack"},
    RiskyOption{"git", kLong, "--receive-pack"},
    RiskyOption{"git", kLong, "--exec"},
    RiskyOption{"git", kLong, "--extcmd"},
    RiskyOption{"git", kLong, "--ext-diff"},
    RiskyOption{"git", kLetter, "o", Place::After, "archive"},
    RiskyOption{"git", Form::Action, "create", Place::After, "bundle"},
    RiskyOption{"git", Form::Action, "run", Place::After, "bisect"},
    RiskyOption{"git", kLetter, "c", Place::After, "clone"},
    RiskyOption{"git", kLetter, "u", Place::After, "clone"},
    RiskyOption{"git", Form::ConfigChange, "", Place::After, "config"},
    RiskyOption{"git", kLetter, "x", Place::After, "difftool"},
    RiskyOption{"git", kLetter, "o", Place::After, "format-patch"},
    RiskyOption{"git", kLetter, "u", Place::After, "ls-remote"},
    RiskyOption{"git", kLetter, "x", Place::After, "rebase"},
    RiskyOption{"git", Form::Action, "foreach", Place::After, "submodule"},
    // sed: in-place editing writes the files read; a script file is unseen.
    RiskyOption{"sed", Form::Script, ""},
    RiskyOption{"sed", kLong, "--in-place"},
    RiskyOption{"sed", kLetter, "i"},
    RiskyOption{"sed", kLong, "--file"},
    RiskyOption{"sed", kLetter, "f"},
    // sort: the output file, and a compressor program for its temporary files.
    RiskyOption{"sort", kLong, "--compress-program"},
    RiskyOption{"sort", kLong, "--output"},
    RiskyOption{"sort", kLetter, "o"},
    // tar: programs run at checkpoints, for each member, as the compressor,
    // at a volume's end, or to reach a remote archive; the modes that write
    // an archive or the files of one (create, append, update, extract), and
    // members extracted where their absolute names lead.
    RiskyOption{"tar", kLong, "--checkpoint-action"},
    RiskyOption{"tar", kLong, "--to-command"},
    RiskyOption{"tar", kLong, "--use-compress-program"},
    RiskyOption{"tar", kLetter, "I"},
    RiskyOption{"tar", kLong, "--info-script"},
    RiskyOption{"tar", kLong, "--new-volume-script"},
    RiskyOption{"tar", kLetter, "F"},
    RiskyOption{"tar", kLong, "--rsh-command"},
    RiskyOption{"tar", kLong, "--rmt-command"},
    RiskyOption{"tar", kLong, "--create"},
    RiskyOption{"tar", kLetter, "c"},
    RiskyOption{"tar", kLong, "--append"},
    RiskyOption{"tar", kLetter, "r"},
    RiskyOption{"tar", kLong, "--update"},
    RiskyOption{"tar", kLetter, "u"},
    RiskyOption{"tar", kLong, "--extract"},
    RiskyOption{"tar", kLong, "--get"},
    RiskyOption{"tar", kLetter, "x"},
    RiskyOption{"tar", kLong, "--absolute-names"},
    RiskyOption{"tar", kLetter, "P"},
    // uniq: its second operand is the file it writes.
    RiskyOption{"uniq", Form::SecondOperand, ""},
    // zip: the test of the archive runs a program (-TT names it).
    RiskyOption{"zip", kLetter, "T"},
    RiskyOption{"zip", kLong, "--test"},
    RiskyOption{"zip", kLong, "--unzip-command"},
};

consteval bool rows_well_formed() {
  return std::ranges::all_of(kRiskyOptions, [](const RiskyOption& r) {
    const bool spelled = r.form == Form::Long     ? r.option.starts_with("--") && r.option.size() > 2
                         : r.form == Form::Letter ? r.option.size() == 1
                         : r.form == Form::Word   ? r.option.starts_with('-')
                         : r.form == Form::Action ? !r.option.starts_with('-')
                                                  : r.option.empty();
    // Subcommands and global options are git's.
    const bool spelled_too = r.form != Form::Action || !r.option.empty();
    const bool placed = r.place == Place::Anywhere ? r.subcommand.empty()
                        : r.place == Place::After  ? r.program == "git" && !r.subcommand.empty()
                                                   : r.program == "git" && r.subcommand.empty();
    return spelled && spelled_too && placed;
  });
}
static_assert(rows_well_formed(), "a risky option's row is spelled or placed wrongly");

// The lookup takes a program's rows as one run.
static_assert(std::ranges::is_sorted(kRiskyOptions, {}, &RiskyOption::program), "risky options out of order");

bool is_long(std::string_view word, std::string_view option) {
  if (!word.starts_with("--")) return false;
  const std::string_view name = word.substr(0, word.find('='));
  return name.size() > 2 && option.starts_with(name);
}

// `bare_cluster`: the word is tar's first, which needs no "-".
bool is_letter(std::string_view word, char letter, bool bare_cluster) {
  if (word.starts_with('-')) {
    if (word.size() < 2 || word.starts_with("--")) return false;
    return word.find(letter, 1) != std::string_view::npos;
  }
  return bare_cluster && word.find(letter) != std::string_view::npos;
}

bool is_word(std::string_view word, std::string_view option) {
  if (option.ends_with('*')) return word.starts_with(option.substr(0, option.size() - 1));
  return word == option;
}

// git config's reading forms: the get and list subcommands, or one of the
// reading options (with a name) and none of the changing ones.
bool config_changes(std::span<const std::string> args) {
  constexpr std::array<std::string_view, 5> kReading = {"--get", "--get-all", "--get-regexp", "--list", "-l"};
  constexpr std::array<std::string_view, 9> kChanging = {
      "--add",  "--replace-all", "--unset",  "--unset-all", "--rename-section", "--remove-section",
      "--edit", "--fixed-value", "--comment"};
  bool reads = false;
  bool operand = false;
  for (const std::string& w : args) {
    if (!w.starts_with('-')) {
      // The first operand: a subcommand, or a name to read or to set.
      if (!operand && (w == "get" || w == "list")) reads = true;
      if (!operand && !reads) return true;
      operand = true;
      continue;
    }
    if (std::ranges::any_of(kChanging, [&](std::string_view o) { return is_long(w, o); })) return true;
    if (is_letter(w, 'e', false)) return true;  // -e: the editor
    if (std::ranges::find(kReading, w) != kReading.end()) reads = true;
  }
  return !reads;
}

// sed's scripts: those of -e and --expression, else the first operand.
bool sed_script_risky(std::span<const std::string> args) {
  bool given = false;
  const std::string* first_operand = nullptr;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    const std::string* script = nullptr;
    if (w == "--") {
      if (!first_operand && i + 1 < args.size()) first_operand = &args[i + 1];
      break;
    }
    if (w.starts_with("--")) {
      const std::size_t eq = w.find('=');
      if (is_long(w, "--expression")) {
        if (eq != std::string::npos) {
          if (sed_script_runs_or_writes(std::string_view(w).substr(eq + 1))) return true;
          given = true;
          continue;
        }
        if (i + 1 < args.size()) script = &args[++i];
      } else if (is_long(w, "--line-length") && eq == std::string::npos) {
        ++i;
      }
    } else if (w.size() > 1 && w.starts_with('-')) {
      for (std::size_t k = 1; k < w.size(); ++k) {
        if (w[k] == 'e') {
          if (k + 1 < w.size()) {
            if (sed_script_runs_or_writes(std::string_view(w).substr(k + 1))) return true;
            given = true;
          } else if (i + 1 < args.size()) {
            script = &args[++i];
          }
          break;
        }
        if (w[k] == 'l') {
          if (k + 1 == w.size()) ++i;
          break;
        }
      }
    } else if (!first_operand) {
      first_operand = &w;
    }
    if (script) {
      given = true;
      if (sed_script_runs_or_writes(*script)) return true;
    }
  }
  return !given && first_operand && sed_script_runs_or_writes(*first_operand);
}

// A configuration setting: "section.name=value" (a name always has a
// section), as "git log -c --grep=x" is not.
bool is_setting(std::string_view value) {
  const std::size_t eq = value.find('=');
  return eq != std::string_view::npos && !value.starts_with('-') &&
         value.substr(0, eq).find('.') != std::string_view::npos;
}

// "-c name=value" given to a subcommand: "-c" with a setting for its
// value, in the same word or the next.
bool config_value(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "-c" && i + 1 < args.size() && is_setting(args[i + 1])) return true;
    if (w.starts_with("-c") && is_setting(std::string_view(w).substr(2))) return true;
  }
  return false;
}

// The first word that is no option: the subcommand's action.
bool names_action(std::span<const std::string> args, std::string_view action) {
  const auto it = std::ranges::find_if(args, [](const std::string& w) { return !w.starts_with('-'); });
  return it != args.end() && *it == action;
}

// uniq [OPTION]... [INPUT [OUTPUT]]: whether an OUTPUT is given. -f, -s and
// -w take a value, in their word or the next; after "--" every word is an
// operand.
bool second_operand(std::span<const std::string> args) {
  constexpr std::array<std::string_view, 3> kValuedLong = {"--skip-fields", "--skip-chars", "--check-chars"};
  std::size_t operands = 0;
  bool options = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (!options || w == "-" || !w.starts_with('-')) {
      ++operands;
    } else if (w == "--") {
      options = false;
    } else if (w.starts_with("--")) {
      if (w.find('=') == std::string::npos &&
          std::ranges::any_of(kValuedLong, [&](std::string_view o) { return is_long(w, o); }))
        ++i;
    } else {
      const std::size_t valued = w.find_first_of("fsw", 1);
      if (valued == w.size() - 1) ++i;
    }
  }
  return operands >= 2;
}

bool row_matches(const RiskyOption& row, std::span<const std::string> args) {
  // For git, where its subcommand stands.
  const std::size_t sub = row.program == "git" ? git_subcommand_at(args) : 0;
  std::span<const std::string> judged = args;
  if (row.place == Place::Global) judged = args.first(sub);
  if (row.place == Place::After) {
    if (sub >= args.size() || args[sub] != row.subcommand) return false;
    judged = args.subspan(sub + 1);
  }
  if (row.place == Place::AfterAny) judged = args.subspan(std::min(sub + 1, args.size()));
  switch (row.form) {
    case Form::Action: return names_action(judged, row.option);
    case Form::ConfigValue: return config_value(judged);
    case Form::SecondOperand: return second_operand(judged);
    case Form::Script: return sed_script_risky(judged);
    case Form::ConfigChange: return config_changes(judged);
    case Form::Long:
      return std::ranges::any_of(judged, [&](const std::string& w) { return is_long(w, row.option); });
    case Form::Word:
      return std::ranges::any_of(judged, [&](const std::string& w) { return is_word(w, row.option); });
    case Form::Letter:
      for (std::size_t i = 0; i < judged.size(); ++i)
        if (is_letter(judged[i], row.option.front(),
                      row.program == "tar" && i == 0 && row.place == Place::Anywhere))
          return true;
      return false;
  }
  return true;
}

}  // namespace

bool has_risky_option(const ShellCommand& command) {
  if (command.words.empty()) return false;
  const std::string_view program = program_name(command.words.front().text);
  const auto rows = std::ranges::equal_range(kRiskyOptions, program, {}, &RiskyOption::program);
  if (rows.empty()) return false;
  std::vector<std::string> args;
  for (std::size_t i = 1; i < command.words.size(); ++i) {
    if (command.words[i].expands) return true;
    args.push_back(command.words[i].text);
  }
  return std::ranges::any_of(rows, [&](const RiskyOption& row) { return row_matches(row, args); });
}

}  // namespace qavo::permissions

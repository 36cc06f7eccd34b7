// Agent definitions: the built-ins of a new registry, registration by name,
// and agent files as a table of good and bad files with their warnings.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/trace/capture.hpp"
#include "skills/directory_files.hpp"
#include "subagents/agent_files.hpp"
#include "subagents/agent_registry.hpp"
#include "support/temp_dir.hpp"

namespace qavo::subagents {
namespace {

using permissions::PermissionDecision;
using testing::TempDir;

// Renders rules in the order the policy keeps them, so comparing the result with a literal list
// checks the order of the rules as well as their text.
std::vector<std::string> rule_texts(const std::vector<permissions::PermissionRule>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.rule());
  return out;
}

// Keeps only the Warn records, in the order they were logged. Records of other levels therefore
// cannot upset the tests that compare the whole list.
std::vector<std::string> warnings(const trace::CaptureSink& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records())
    if (r.level == trace::Level::Warn) out.push_back(r.message);
  return out;
}

TEST(AgentRegistry, NewRegistryHoldsTheFiveBuiltinsByExactName) {
  AgentRegistry registry;
  auto explore = registry.get("explore");
  // Stops the test here if the name is missing, since the lines below dereference the result.
  ASSERT_TRUE(explore);
  EXPECT_EQ(explore->mode, AgentMode::Subagent);
  EXPECT_TRUE(explore->native);
  EXPECT_FALSE(explore->can_spawn_subagents);
  EXPECT_EQ(explore->max_steps, 20u);
  // Pins the length of the prompt in bytes, not its wording, so an edit that changes the length
  // needs this number changed too. The byte counts in the table below work the same way.
  EXPECT_EQ(explore->prompt->size(), 552u);
  EXPECT_EQ(rule_texts(explore->permissions.deny_rules()),
            (std::vector<std::string>{"write", "edit", "task", "Bash(rm:*)", "Bash(mv:*)", "Bash(cp:*)"}));
  // find is no allowed bash command of the read-only profile: it can delete and write files.
  EXPECT_EQ(rule_texts(explore->permissions.allow_rules()),
            (std::vector<std::string>{"read", "grep", "glob", "ls", "Bash(ls:*)", "Bash(cat:*)",
                                      "Bash(head:*)", "Bash(tail:*)", "Bash(wc:*)"}));
  // Lookup is case-sensitive: the capital E makes this another name, and nothing is registered
  // under it.
  EXPECT_FALSE(registry.get("Explore"));

  struct Row {
    const char* name;
    AgentMode mode;
    bool hidden;
    std::uint64_t max_steps;
    std::size_t prompt_bytes;  // 0: none
  };
  // The four remaining built-ins. A max_steps of 1 or 50 is the definition's own limit, which a
  // task uses when it brings none.
  for (const Row& row :
       {Row{"general", AgentMode::Subagent, false, 50, 0}, Row{"plan", AgentMode::Primary, false, 30, 533},
        Row{"title", AgentMode::Primary, true, 1, 165}, Row{"summary", AgentMode::Primary, true, 5, 207}}) {
    SCOPED_TRACE(row.name);
    auto d = registry.get(row.name);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->mode, row.mode);
    EXPECT_EQ(d->hidden, row.hidden);
    EXPECT_EQ(d->max_steps, row.max_steps);
    // An absent prompt counts as 0 bytes here, which is what the row for general expects.
    EXPECT_EQ(d->prompt ? d->prompt->size() : 0u, row.prompt_bytes);
    EXPECT_TRUE(d->native);
    // general has full access but for task; the others ask about what no rule names.
    EXPECT_EQ(d->permissions.default_decision(),
              row.name == std::string("general") ? PermissionDecision::Allow : PermissionDecision::Ask);
  }
}

// Two registries live side by side, and only one gets the new definition. The other must still
// answer with its own built-in, which shows that the definitions are not shared between instances.
TEST(AgentRegistry, ARegistrationReplacesTheDefinitionOfItsNameInThatRegistryOnly) {
  AgentRegistry mine;
  AgentRegistry other;
  AgentDefinition own("explore", "mine");
  // The built-in explore has 20 steps, so 3 or 20 tells which definition a lookup returned.
  own.max_steps = 3;
  mine.register_agent(own);
  EXPECT_EQ(mine.get("explore")->description, "mine");
  EXPECT_EQ(mine.get("explore")->max_steps, 3u);
  EXPECT_EQ(other.get("explore")->max_steps, 20u);
}

// The explore profile itself answers Ask for what no rule names, but its bounding policy answers
// Deny. For example patch is in neither its allow nor its deny list, and the expected decision is
// still Deny.
TEST(AgentDefinition, AProfileThatNamesItsToolsRefusesEveryOtherTool) {
  // The registry is a temporary that is gone after this statement. The policy is kept as a value
  // of its own, so the checks below do not depend on the registry.
  const auto explore = AgentRegistry().get("explore")->bounding_policy();
  struct Case {
    const char* tool;
    json::Value args;
    PermissionDecision expected;
  };
  // The command "cat a > b" begins like the allowed Bash(cat:*) and is refused all the same,
  // because the redirection would write a file. "find" and "echo" match no allow rule at all.
  for (const Case& c : std::vector<Case>{
           {"read", {{"file_path", "a.txt"}}, PermissionDecision::Allow},
           {"bash", {{"command", "ls -la"}}, PermissionDecision::Allow},
           {"write", {{"file_path", "a.txt"}}, PermissionDecision::Deny},
           {"patch", {{"patch", "x"}}, PermissionDecision::Deny},
           {"web_fetch", {{"url", "http://127.0.0.1/"}}, PermissionDecision::Deny},
           {"bash", {{"command", "cat a > b"}}, PermissionDecision::Deny},
           {"bash", {{"command", "find . -delete"}}, PermissionDecision::Deny},
           {"bash", {{"command", "echo hi"}}, PermissionDecision::Deny},
       }) {
    // The arguments belong in the trace because bash occurs in several rows and its name alone
    // would not tell them apart.
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    EXPECT_EQ(explore.check(c.tool, c.args), c.expected);
  }
  // Without allow rules the policy stays as written: what no rule names is asked about.
  AgentDefinition only_deny("careful", "d");
  // The result of deny() is assigned back, so the definition holds the policy with the added rule.
  only_deny.permissions = only_deny.permissions.deny("bash");
  // With a deny rule and no allow rule there is no list of named tools to bound by, so write keeps
  // the default Ask instead of becoming Deny.
  EXPECT_EQ(only_deny.bounding_policy().check("write", json::Value::object()), PermissionDecision::Ask);
}

// One agent file in a fresh directory: what loads and what is logged.
struct FileCase {
  const char* label;
  const char* file;  // its name in the directory
  std::string content;
  // True when the directory must give exactly one definition, false when it must give none.
  bool loads;
  // A third form, "*", asks for exactly one parse warning for this file and leaves the reason
  // after the path open.
  std::string warning;  // "" none; "{path}" stands for the file's path
  // Runs on the loaded definition, so it may be set only in rows that load. Left at nullptr it is
  // an empty function, which the test skips.
  std::function<void(const AgentDefinition&)> check = nullptr;
};

// The two rows about size sit on both sides of the cap of 262144 bytes. In full.md the front
// matter takes 4 + 11 + 15 + 4 = 34 bytes and the body 262144 - 34, so the file is exactly at the
// cap and loads. In big.md 33 bytes of front matter come before a body that fills the cap alone,
// which makes 262177 bytes, and the file is skipped.
std::vector<FileCase> file_cases() {
  return {
      {"markdown body becomes the prompt, dashes after the second stay in it", "reviewer.md",
       "---\nname: reviewer\ndescription: Reviews code\nmax_steps: 7\n---\n\nBody line\n---\nMore text\n",
       true, "",
       [](const AgentDefinition& d) {
         EXPECT_EQ(d.name, "reviewer");
         EXPECT_EQ(d.max_steps, 7u);
         // The file gives no mode, so this is the default for agents read from files.
         EXPECT_EQ(d.mode, AgentMode::Primary);
         EXPECT_FALSE(d.native);
         // The blank line before the body and the newline at its end are trimmed, while the inner
         // line of dashes is kept as text.
         EXPECT_EQ(d.prompt, "Body line\n---\nMore text");
       }},
      {"a front-matter prompt wins over the body", "p.md",
       "---\nname: p\ndescription: d\nprompt: From the key\n---\nBody\n", true, "",
       [](const AgentDefinition& d) { EXPECT_EQ(d.prompt, "From the key"); }},
      {"markdown without dashes", "none.md", "name: x\ndescription: y\n", false,
       "Failed to parse agent file {path}: Invalid markdown format: missing YAML frontmatter"},
      {"markdown with one dash line", "one.md", "---\nname: x\ndescription: y\n", false,
       "Failed to parse agent file {path}: Invalid markdown format: missing YAML frontmatter"},
      {"empty name", "empty.yml", "name: ''\ndescription: y\n", false,
       "Failed to parse agent file {path}: Agent name is required"},
      {"missing description", "nodesc.yaml", "name: x\n", false,
       "Failed to parse agent file {path}: Failed to parse agent YAML: missing field `description`"},
      {"empty front matter", "blank.md", "---\n---\nbody\n", false,
       "Failed to parse agent file {path}: Failed to parse agent frontmatter: missing field `name`"},
      {"a key given twice", "twice.yaml", "name: x\nname: y\ndescription: d\n", false,
       "Failed to parse agent file {path}: Failed to parse agent YAML: duplicate field `name`"},
      {"a value of the wrong type", "steps.yaml", "name: x\ndescription: d\nmax_steps: many\n", false,
       "Failed to parse agent file {path}: Failed to parse agent YAML: invalid type: string \"many\", "
       "expected "
       "u64"},
      {"an unknown mode", "mode.yaml", "name: x\ndescription: d\nmode: boss\n", false, "*"},
      {"an unknown key is ignored with a warning, the model and nulls read", "extra.yaml",
       "name: x\ndescription: d\ncolour: blue\nmode: subagent\nmodel:\n  model: gpt-4o\n  provider: openai\n"
       "prompt: null\nmax_steps: ~\n",
       true, "Agent file {path}: unknown key 'colour' is ignored",
       [](const AgentDefinition& d) {
         EXPECT_EQ(d.mode, AgentMode::Subagent);
         EXPECT_EQ(d.model, (AgentModelConfig{"gpt-4o", "openai"}));
         // An explicit null reads like a key that is not there, so no prompt is set. The "~" given
         // for max_steps is YAML's other spelling of null.
         EXPECT_FALSE(d.prompt);
         EXPECT_FALSE(d.max_steps);
       }},
      {"a permissions mapping with only allow", "perm.yml",
       "name: x\ndescription: d\npermissions:\n  allow: [read]\n", true, "",
       [](const AgentDefinition& d) {
         // Giving only an allow list leaves the rest at its defaults: the policy is enabled, asks
         // about what no rule names, and has no deny or ask rules.
         EXPECT_TRUE(d.permissions.enabled());
         EXPECT_EQ(d.permissions.default_decision(), PermissionDecision::Ask);
         EXPECT_EQ(rule_texts(d.permissions.allow_rules()), std::vector<std::string>{"read"});
         EXPECT_TRUE(d.permissions.deny_rules().empty());
         EXPECT_TRUE(d.permissions.ask_rules().empty());
       }},
      // A misspelt rule would be dropped without a word and its denial never apply.
      {"an unknown key in permissions refuses the definition", "deney.yaml",
       "name: x\ndescription: d\npermissions:\n  allow: [bash]\n  deney: [\"Bash(rm:*)\"]\n", false,
       "Failed to parse agent file {path}: Failed to parse agent YAML: unknown field `deney` in "
       "`permissions`"},
      {"in a front matter too", "deney.md",
       "---\nname: x\ndescription: d\npermissions:\n  Deny: [bash]\n---\n", false,
       "Failed to parse agent file {path}: Failed to parse agent frontmatter: unknown field `Deny` in "
       "`permissions`"},
      {"a file past the cap is not read", "big.md",
       "---\nname: big\ndescription: d\n---\n" + std::string(skills::kMaxDirectoryFileBytes, 'x'), false,
       "Skipped agent path {path}: larger than 262144 bytes"},
      {"a file at the cap loads", "full.md",
       "---\nname: full\ndescription: d\n---\n" + std::string(skills::kMaxDirectoryFileBytes - 34, 'x'), true,
       ""},
      {"a file named like a built-in replaces it, and says so", "explore.yaml",
       "name: explore\ndescription: mine\npermissions:\n  allow: [bash]\n", true,
       "Agent file {path} replaces the built-in agent 'explore'",
       [](const AgentDefinition& d) { EXPECT_FALSE(d.native); }},
      {"the name inside counts, not the file's", "helper.md", "---\nname: general\ndescription: d\n---\n",
       true, "Agent file {path} replaces the built-in agent 'general'"},
      {"built-in names match exactly", "Explore.yaml", "name: Explore\ndescription: d\n", true, ""},
      {"a file cannot claim to be built in", "claim.yaml", "name: claim\ndescription: d\nnative: true\n",
       true, "Agent file {path} claims to be built in; the claim is ignored",
       [](const AgentDefinition& d) { EXPECT_FALSE(d.native); }},
      {"a text file is skipped silently", "notes.txt", "name: x\ndescription: d\n", false, ""},
      {"a file without extension is skipped unread", "README", "\xff\xfe", false, ""},
      {"a file that is not UTF-8 is named", "image.png", "\x89PNG\r\n\xff\xfe", false,
       "Failed to read agent file: {path}"},
  };
}

TEST(AgentFiles, EachFileLoadsOrIsSkippedWithItsWarning) {
  for (const FileCase& c : file_cases()) {
    SCOPED_TRACE(c.label);
    // Each row gets a directory of its own, so the count of definitions and the warnings can only
    // come from that row's file.
    TempDir dir;
    dir.write(c.file, c.content);
    // The sink has to exist before the load, or the warnings would be logged with nothing to
    // capture them.
    trace::CaptureSink logs;
    auto loaded = load_agents_from_dir(dir.path());
    // A wrong count ends the whole test, not just this row, because ASSERT returns from the
    // function. That also keeps front() below away from an empty list in rows that expect a
    // definition.
    ASSERT_EQ(loaded.size(), c.loads ? 1u : 0u);
    if (c.check) c.check(loaded.front());
    const auto warned = warnings(logs);
    if (c.warning.empty()) {
      // The message after << is evaluated only when the expectation fails, and then the list has a
      // first element.
      EXPECT_TRUE(warned.empty()) << warned.front();
    } else if (c.warning == "*") {
      // Exactly one warning is needed before front() may be read.
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_TRUE(warned.front().starts_with("Failed to parse agent file " + dir.str(c.file) + ": "));
    } else {
      std::string expected = c.warning;
      // Replaces the six characters of "{path}" with the real path. A warning text must hold the
      // placeholder, since find() would otherwise give npos and replace() would throw.
      expected.replace(expected.find("{path}"), 6, dir.str(c.file));
      // Comparing the whole list also catches a second, unexpected warning.
      EXPECT_EQ(warned, std::vector<std::string>{expected});
    }
  }
}

// Links are followed only inside the directory, as in a skill directory.
TEST(AgentFiles, ALinkIsFollowedOnlyInsideTheDirectory) {
  // The directory that is loaded is "agents" below the root, so outside.yaml is a valid agent file
  // that only a link can reach.
  TempDir root;
  root.write("outside.yaml", "name: outside\ndescription: d\n");
  root.write("agents/inside.yaml", "name: inside\ndescription: d\n");
  // The target is relative to the place of the link, so from agents/ it leads up to the file in
  // the root.
  root.link("agents/out.yaml", "../outside.yaml");
  root.link("agents/again.yaml", "inside.yaml");
  // This device delivers bytes without end, so the link has to be refused by where it leads,
  // before its content is read.
  root.link("agents/zero.yaml", "/dev/zero");
  trace::CaptureSink logs;
  auto loaded = load_agents_from_dir(root / "agents");
  // The file and the link to it both load. Two definitions of the same name come back, and the
  // loader does not merge them.
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].name, "inside");
  EXPECT_EQ(loaded[1].name, "inside");
  auto warned = warnings(logs);
  // The order in which a directory lists its entries is not fixed, so the warnings are sorted
  // before they are compared.
  std::ranges::sort(warned);
  EXPECT_EQ(warned, (std::vector<std::string>{
                        "Skipped agent path " + root.str("agents/out.yaml") +
                            ": the link leads outside the agent directory",
                        "Skipped agent path " + root.str("agents/zero.yaml") +
                            ": the link leads outside the agent directory",
                    }));
}

TEST(AgentFiles, ADirectoryGivesItsOwnFilesOnlyAndAMissingOneAWarning) {
  TempDir dir;
  dir.write("a.yaml", "name: a\ndescription: d\n");
  dir.write("b.md", "---\nname: b\ndescription: d\n---\n");
  // An unclosed list is a YAML error. It must cost only this file, while a.yaml and b.md still
  // load.
  dir.write("broken.yaml", "name: [\n");
  // Valid in itself, but one level down: the loader does not descend, so "c" must be missing from
  // the names.
  dir.write("sub/c.md", "---\nname: c\ndescription: d\n---\n");
  trace::CaptureSink logs;
  auto loaded = load_agents_from_dir(dir.path());
  std::vector<std::string> names;
  for (const auto& d : loaded) names.push_back(d.name);
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  // The one warning is for broken.yaml, so the subdirectory is passed over without a word.
  EXPECT_EQ(warnings(logs).size(), 1u);

  // Drops the warning about broken.yaml, so the next comparison sees only what the missing
  // directory logs.
  logs.clear();
  // A missing directory gives an empty list, just as an empty one would. Only the warning tells
  // them apart.
  EXPECT_TRUE(load_agents_from_dir(dir / "missing").empty());
  EXPECT_EQ(warnings(logs),
            std::vector<std::string>{"Failed to read agent directory: " + dir.str("missing")});
}

}  // namespace
}  // namespace qavo::subagents

// The skill registry: registration through a validator, forks, the listing
// for the system prompt, the directory loader, and the nine built-in skills.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>

#include "platform/trace/capture.hpp"
#include "skills/skill_registry.hpp"
#include "support/temp_dir.hpp"
#include "support/without_root_access.hpp"

namespace qavo::skills {
namespace {

// Exercises the skill registry from registration to prompt text, and the directory loader from the
// path walk to the registered skill. Some tests build skills in memory and compare registries by
// their name lists; others write skill files into temporary directories and load them. Forks are
// checked from both sides, because a table and its listing may be shared until one side registers.
// Several loader tests also read captured log records, so a skipped or overriding file must be
// reported as well as handled; the capture has to exist before the load whose warnings it
// collects.
std::shared_ptr<const Skill> skill(std::string name, SkillKind kind = SkillKind::Instruction,
                                   std::string description = "d") {
  return std::make_shared<const Skill>(
      Skill{.name = std::move(name), .description = std::move(description), .kind = kind});
}

// Keeps the order in which all() returns the skills, so comparisons pin that order too. It is by
// name, not by arrival: in the link test b.md comes before own/a.md in path order, yet the
// expected list is "a", "b", "shared-review".
std::vector<std::string> names(const SkillRegistry& r) {
  std::vector<std::string> out;
  for (const auto& s : r.all()) out.push_back(s->name);
  return out;
}

// The table is compared by position, so the order of builtin_skills() is part of the expectation.
// It is not alphabetical: agentic-search comes before agentic-parse.
TEST(BuiltinSkills, NineWithTheirFrontMatter) {
  struct Want {
    std::string name;
    std::string description;
    // Empty for a skill that declares no allowed tools, as builtin-tools does; this differs from a
    // present but empty string.
    std::optional<std::string> allowed;
    std::vector<std::string> tags;
    std::string heading;
  };
  const std::vector<Want> want{
      {"agentic-search",
       "Intelligent multi-phase code search with keyword extraction and relevance ranking",
       "agentic_search(*), grep(*), read(*)",
       {"search", "code", "intelligent", "qavo"},
       "# Agentic Search Skill"},
      {"agentic-parse",
       "Intelligent document parsing with LLM-enhanced extraction for PDFs, Word docs, spreadsheets, code, "
       "and more",
       "agentic_parse(*), read(*)",
       {"parse", "document", "pdf", "extraction", "llm"},
       "# Agentic Parse Skill"},
      {"code-search",
       "Search codebase for patterns, functions, or types",
       "read(*), grep(*), glob(*)",
       {"search", "code"},
       "# Code Search"},
      {"code-review",
       "Review code for best practices, bugs, and improvements",
       "read(*), grep(*), glob(*)",
       {"review", "quality"},
       "# Code Review"},
      {"explain-code",
       "Explain how code works in clear, simple terms",
       "read(*), grep(*), glob(*)",
       {"explain", "documentation"},
       "# Explain Code"},
      {"find-bugs",
       "Identify potential bugs, vulnerabilities, and code smells",
       "read(*), grep(*), glob(*)",
       {"bugs", "security", "quality"},
       "# Find Bugs"},
      {"builtin-tools",
       "Built-in file operation and shell tools",
       std::nullopt,
       {"tools", "documentation"},
       "# Built-in Tools"},
      {"delegate-task",
       "Delegate complex or multi-step tasks to specialized sub-agents using the task tool. Use when work "
       "can be "
       "parallelized, requires focused exploration, or benefits from isolated execution.",
       "task(*), parallel_task(*), run_team(*)",
       {"delegation", "subagents"},
       "# Delegate Task"},
      {"find-skills",
       "Helps users discover and install agent skills when they ask questions like \"how do I do X\", \"find "
       "a "
       "skill for X\", \"is there a skill that can...\", or express interest in extending capabilities. This "
       "skill "
       "should be used when the user is looking for functionality that might exist as an installable skill.",
       "search_skills(*), install_skill(*), load_skill(*)",
       {"skills", "discovery", "installation"},
       "# Find Skills"},
  };
  const auto skills = builtin_skills();
  // Must stop the test on a mismatch: the loop runs to want.size() and indexes skills with the
  // same number, so a shorter result would be read past its end.
  ASSERT_EQ(skills.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    const Skill& s = *skills[i];
    EXPECT_EQ(s.name, want[i].name);
    EXPECT_EQ(s.description, want[i].description);
    EXPECT_EQ(s.allowed_tools, want[i].allowed);
    EXPECT_EQ(s.tags, want[i].tags);
    EXPECT_EQ(s.kind, SkillKind::Instruction);
    EXPECT_EQ(s.version, "1.0.0");
    EXPECT_FALSE(s.disable_model_invocation);
    // Shows that the front matter was cut off and the body starts straight at its heading. The
    // added newline makes the whole heading line count, so "# Code Search" would not match a line
    // reading "# Code Search Skill".
    EXPECT_TRUE(s.content.starts_with(want[i].heading + "\n")) << s.content.substr(0, 40);
  }
  // Parsed afresh each time, so no caller can see another's copy.
  EXPECT_NE(builtin_skills()[0], skills[0]);
}

TEST(SkillRegistryTest, TableForksAndKinds) {
  auto builtins = SkillRegistry::with_builtins();
  EXPECT_EQ(builtins->all().size(), 9u);
  EXPECT_TRUE(builtins->get("code-search"));
  // Skill names are looked up by exact case.
  EXPECT_FALSE(builtins->get("Code-Search"));

  SkillRegistry base;
  base.register_unchecked(skill("a"));
  // Taken after "a" but before "c", so each side ends with one skill the other must not have: base
  // gets "c", the fork gets "b".
  auto fork = base.fork();
  fork->register_unchecked(skill("b", SkillKind::Persona));
  base.register_unchecked(skill("c", SkillKind::Tool));
  EXPECT_EQ(names(base), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(names(*fork), (std::vector<std::string>{"a", "b"}));
  // Equality of shared pointers compares addresses, so this holds only if both tables point to the
  // same object, not to equal copies.
  EXPECT_EQ(fork->get("a"), base.get("a"));  // the skills are shared

  ASSERT_EQ(fork->by_kind(SkillKind::Persona).size(), 1u);
  EXPECT_EQ(fork->by_kind(SkillKind::Persona)[0]->name, "b");
  EXPECT_TRUE(fork->by_kind(SkillKind::Tool).empty());

  // Registering a name again replaces the entry in this table alone. The fork still holds the
  // earlier object, whose description is the helper's default "d".
  base.register_unchecked(skill("a", SkillKind::Instruction, "replaced"));
  EXPECT_EQ(base.get("a")->description, "replaced");
  EXPECT_NE(fork->get("a")->description, "replaced");

  // The forks share one table until a registration: a fork of a fork, and
  // its first registration changing none of the others.
  auto second = fork->fork();
  EXPECT_EQ(names(*second), names(*fork));
  // Overwrites an inherited name first, then adds a new one, since either could leak into a shared
  // table. Afterwards three versions of "a" exist side by side: "replaced" in base, "d" in fork
  // and "second's" in second.
  second->register_unchecked(skill("a", SkillKind::Instruction, "second's"));
  second->register_unchecked(skill("d"));
  EXPECT_EQ(names(*second), (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_EQ(names(*fork), (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(fork->get("a")->description, "second's");
  EXPECT_EQ(base.get("a")->description, "replaced");
}

// An empty optional means the skill is accepted and a value carries the reason for refusal. Just
// the name "bad" is refused, so other registrations show that the validator lets skills through.
class RefuseNamed final : public SkillValidator {
 public:
  std::optional<SkillValidationError> validate(const Skill& s) const override {
    if (s.name != "bad") return std::nullopt;
    return SkillValidationError{ValidationErrorKind::ReservedName, "reserved"};
  }
};

// Used for the listing rather than for registration: a skill it disables can still be registered,
// but must not appear in the prompt text.
class DisableNamed final : public SkillScorer {
 public:
  bool should_disable(std::string_view name) const override { return name == "hidden"; }
};

TEST(SkillRegistryTest, ValidatorScorerAndListing) {
  SkillRegistry r;
  EXPECT_EQ(r.to_system_prompt(), "");
  r.register_unchecked(skill("persona", SkillKind::Persona));
  // A persona alone yields no text, not even the heading: what counts is whether there is
  // something to list, not whether the table is empty.
  EXPECT_EQ(r.to_system_prompt(), "");

  r.register_unchecked(skill("one", SkillKind::Instruction, "does one"));
  // The full text is compared, blank lines included, which also proves that the persona registered
  // earlier is absent from the list.
  EXPECT_EQ(
      r.to_system_prompt(),
      "# Available Skills\n\nThe following skills are available. Their full instructions will be provided "
      "when relevant.\n\n\n- **one**: does one\n");

  r.set_validator(std::make_shared<RefuseNamed>());
  // The result is an optional error, so a true value here means the skill was refused. The lookup
  // below then checks that the refusal left nothing in the table.
  auto refused = r.register_skill(skill("bad"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->to_string(), "ReservedName: reserved");
  EXPECT_FALSE(r.get("bad"));
  // False means success: no error came back. The skill is now registered, ready for the scorer set
  // next.
  EXPECT_FALSE(r.register_skill(skill("hidden", SkillKind::Tool, "t")));

  r.set_scorer(std::make_shared<DisableNamed>());
  EXPECT_EQ(r.to_system_prompt().find("hidden"), std::string::npos);
  // A fork takes the validator along. The arrow needs a value in the result, so this line depends
  // on the refusal really being returned.
  EXPECT_EQ(r.fork()->register_skill(skill("bad"))->kind, ValidationErrorKind::ReservedName);
}

// The listing of a forked table is made once for the table and its forks:
// a registration on either side, or a scorer set later, must still show.
TEST(SkillRegistryTest, ListingOfSharedTablesFollowsChanges) {
  SkillRegistry base;
  base.register_unchecked(skill("one"));
  auto fork = base.fork();
  // The listing is requested from the fork first and from base second, so the text must be the
  // same whichever side causes it to be made.
  const std::string first = fork->to_system_prompt();
  EXPECT_NE(first.find("**one**"), std::string::npos);
  EXPECT_EQ(base.to_system_prompt(), first);

  // Base has already handed out a listing by now, so keeping that text would hide "two". The fork
  // must go on showing the old one.
  base.register_unchecked(skill("two"));
  EXPECT_NE(base.to_system_prompt().find("**two**"), std::string::npos);
  EXPECT_EQ(fork->to_system_prompt(), first);

  auto second = fork->fork();
  // Here the registration comes before this fork is ever asked for its listing, so a text
  // inherited from the parent must not be used for the changed table.
  second->register_unchecked(skill("three"));
  EXPECT_NE(second->to_system_prompt().find("**three**"), std::string::npos);
  EXPECT_EQ(fork->to_system_prompt(), first);

  // Changes a table whose own listing has been read several times, unlike the step above, where
  // the newest fork changed.
  fork->register_unchecked(skill("hidden"));
  EXPECT_NE(fork->to_system_prompt().find("**hidden**"), std::string::npos);
  auto third = fork->fork();
  EXPECT_NE(third->to_system_prompt().find("**hidden**"), std::string::npos);
  // The scorer arrives after this fork has already listed "hidden", and without any change to the
  // table. The listing must be filtered for this registry alone: fork has no scorer and still
  // shows the skill on the last line.
  third->set_scorer(std::make_shared<DisableNamed>());
  EXPECT_EQ(third->to_system_prompt().find("hidden"), std::string::npos);
  EXPECT_NE(fork->to_system_prompt().find("**hidden**"), std::string::npos);
}

TEST(SkillLoader, CandidatesInPathOrder) {
  testing::TempDir dir;
  dir.write("b.md", "---\nname: b\n---\n");
  dir.write("a/SKILL.md", "---\nname: a\n---\n");
  dir.write("a/notes.md", "plain notes");
  // Holds valid front matter but is no candidate, because the extension ".MD" does not match
  // ".md". The name "upper" must therefore never turn up.
  dir.write("a/README.MD", "---\nname: upper\n---\n");
  dir.write("c/deep/x.md", "---\nname: x\n---\n");
  dir.write("c/other.txt", "---\nname: txt\n---\n");

  auto found = collect_skill_candidates(dir.path());
  ASSERT_TRUE(found) << found.error().to_string();
  // Capital letters sort before small ones, which puts a/SKILL.md ahead of a/notes.md. The notes
  // file is listed although it is no skill: candidates are chosen by path, and their content is
  // judged later.
  EXPECT_EQ(*found, (std::vector<std::filesystem::path>{dir / "a/SKILL.md", dir / "a/notes.md", dir / "b.md",
                                                        dir / "c/deep/x.md"}));

  trace::CaptureSink logs;
  SkillRegistry r;
  auto loaded = r.load_from_dir(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  // Four candidates less the one that fails to parse. A bad file is skipped with a log record and
  // does not fail the load.
  EXPECT_EQ(*loaded, 3u);
  EXPECT_EQ(names(r), (std::vector<std::string>{"a", "b", "x"}));
  bool skipped_notes = false;
  for (const auto& rec : logs.records())
    skipped_notes |= rec.message == "Skipped " + dir.str("a/notes.md") + ": Failed to parse skill file";
  EXPECT_TRUE(skipped_notes);
}

TEST(SkillLoader, MissingPathsFilesAndOverrides) {
  testing::TempDir dir;
  SkillRegistry r;
  // A directory that does not exist counts as zero skills and is no error, whereas an existing
  // path of the wrong type, tested next, is one.
  EXPECT_EQ(r.load_from_dir(dir / "missing"), 0u);
  dir.write("file.md", "x");
  auto not_dir = r.load_from_dir(dir / "file.md");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().to_string(), "Path is not a directory: " + dir.str("file.md"));

  // A directory skill replaces a built-in of its name, with a warning; of
  // two files of one name, the one sorting last wins.
  dir.write("skills/1.md", "---\nname: code-review\ndescription: first\n---\n");
  dir.write("skills/2.md", "---\nname: code-review\ndescription: mine\n---\n");
  trace::CaptureSink logs;
  auto builtins = SkillRegistry::with_builtins();
  // Counts files loaded, not names added: both files carry the name code-review, so two are loaded
  // while one definition remains.
  EXPECT_EQ(builtins->load_from_dir(dir / "skills"), 2u);
  EXPECT_EQ(builtins->get("code-review")->description, "mine");
  auto warned =
      logs.find("Duplicate skill name encountered during directory load — overriding previous definition");
  // One warning for each replacement: 1.md replaces the built-in, then 2.md replaces 1.md. That is
  // why the second record names skills/2.md.
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(std::get<std::string>(*warned[1].field("path")), dir.str("skills/2.md"));
}

TEST(SkillLoader, LinkCyclesEndAndLinksInsideAreFollowed) {
  testing::TempDir dir;
  dir.write("own/a.md", "---\nname: a\n---\n");
  dir.write("shared/review/SKILL.md", "---\nname: shared-review\n---\n");
  dir.write("own/b.txt", "---\nname: b\n---\n");
  std::filesystem::create_directory_symlink(dir / "own", dir / "own/loop");  // a cycle
  std::filesystem::create_directory_symlink(dir.path(), dir / "own/up");     // back to the root
  std::filesystem::create_directory_symlink(dir / "shared", dir / "linked");
  // The link's own name decides: b.md is a candidate although its target ends in .txt. As
  // own/b.txt is not picked up itself, skill "b" can come in only through this link.
  std::filesystem::create_symlink("own/b.txt", dir / "b.md");

  SkillRegistry r;
  auto loaded = r.load_from_dir(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  // The shared skill is reached by two paths but has one name, so it appears once here, while the
  // candidate list below holds both paths.
  EXPECT_EQ(names(r), (std::vector<std::string>{"a", "b", "shared-review"}));
  auto found = collect_skill_candidates(dir.path());
  ASSERT_TRUE(found);
  // own/a.md appears once, so neither own/loop nor own/up added a second route to it.
  EXPECT_EQ(*found, (std::vector<std::filesystem::path>{dir / "b.md", dir / "linked/review/SKILL.md",
                                                        dir / "own/a.md", dir / "shared/review/SKILL.md"}));
}

// A skill folder may come with a repository: what it can pull into the
// session is bounded, and every entry left out is named in a warning.
TEST(SkillLoader, OnlyRegularFilesOfBoundedSizeInsideTheDirectoryLoad) {
  // Holds well-formed skills in a separate directory, so their location is the one reason left for
  // refusing them.
  testing::TempDir outside;
  outside.write("theirs/SKILL.md", "---\nname: theirs\n---\n");
  outside.write("theirs.md", "---\nname: theirs-file\n---\n");
  testing::TempDir dir;
  dir.write("own.md", "---\nname: own\n---\n");
  const std::string head = "---\nname: edge\n---\n";
  // The header takes 19 bytes, so 262125 filler bytes bring the file to exactly 262144. It must
  // load, which makes the limit inclusive.
  dir.write("edge.md", head + std::string(kMaxSkillFileBytes - head.size(), 'x'));  // exactly the limit
  // One entry name serves both to create the path and to build the expected warning, so the two
  // cannot drift apart.
  struct Case {
    const char* entry;
    std::function<void(const std::filesystem::path&)> make;
    const char* why;
  };
  const Case cases[] = {
      {"zero.md", [](const auto& at) { std::filesystem::create_symlink("/dev/zero", at); },
       "the link leads outside the skill directory"},
      {"usr", [](const auto& at) { std::filesystem::create_directory_symlink("/usr", at); },
       "the link leads outside the skill directory"},
      {"theirs", [&](const auto& at) { std::filesystem::create_directory_symlink(outside / "theirs", at); },
       "the link leads outside the skill directory"},
      {"theirs.md", [&](const auto& at) { std::filesystem::create_symlink(outside / "theirs.md", at); },
       "the link leads outside the skill directory"},
      {"climb",
       [](const auto& at) { std::filesystem::create_symlink("../../../../../../../../../../usr", at); },
       "the link leads outside the skill directory"},
      {"dangling.md", [](const auto& at) { std::filesystem::create_symlink("missing.md", at); },
       "the link leads nowhere"},
      {"pipe.md", [](const auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "not a regular file"},
      {"big.md",
       [&](const auto& at) {
         // Writes by file name because dir.write takes paths relative to the directory. The
         // 18-byte header comes on top of a full limit of filler, giving 262162 bytes, 18 too
         // many.
         dir.write(at.filename(), "---\nname: big\n---\n" + std::string(kMaxSkillFileBytes, 'x'));
       },
       "larger than 262144 bytes"},
  };
  for (const Case& c : cases) c.make(dir / c.entry);

  trace::CaptureSink logs;
  SkillRegistry r;
  auto loaded = r.load_from_dir(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(names(r), (std::vector<std::string>{"edge", "own"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // Exactly one warning for each entry: a refused directory link such as "usr" is reported as a
    // single path, not once for every file below it.
    EXPECT_EQ(logs.find(fmt::format("Skipped skill path {}: {}", dir.str(c.entry), c.why)).size(), 1u);
  }
}

// The file reader itself holds to the same bounds, for a file that changed
// after the walk looked at it.
TEST(SkillFile, FromFileRefusesWhatIsNoBoundedRegularFile) {
  testing::TempDir dir;
  dir.write("big.md", "---\nname: big\n---\n" + std::string(kMaxSkillFileBytes, 'x'));
  // A plain blocking open of a FIFO for reading waits until a writer appears, and none does here,
  // so a reader without a type check could hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "pipe.md").c_str(), 0600), 0);
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {dir / "big.md", "Skill file is larger than 262144 bytes"},
      {dir / "pipe.md", "Not a regular file"},
      {"/dev/zero", "Not a regular file"},
  };
  for (const auto& [path, error] : cases) {
    SCOPED_TRACE(path.string());
    auto skill = Skill::from_file(path);
    ASSERT_FALSE(skill);
    EXPECT_EQ(skill.error().to_string(), error);
  }
}

TEST(SkillLoader, AnUnreadableDirectoryFailsTheWholeLoad) {
  // Root is not held back by permission bits, so the locked directory would open and the expected
  // failure would not occur. A true result ends this run of the test here.
  if (qavo::testing::rerun_without_root_access()) return;
  testing::TempDir dir;
  dir.write("a.md", "---\nname: a\n---\n");
  dir.write("locked/b.md", "---\nname: b\n---\n");
  std::filesystem::permissions(dir / "locked", std::filesystem::perms::none);
  SkillRegistry r;
  auto loaded = r.load_from_dir(dir.path());
  // Access is restored before the first assertion, since a failing ASSERT leaves the test at once
  // and would otherwise leave behind a directory that cannot be read or emptied.
  std::filesystem::permissions(dir / "locked", std::filesystem::perms::owner_all);
  ASSERT_FALSE(loaded);
  // Compares just the start of the message; what follows the path is left open and printed if the
  // check fails.
  EXPECT_TRUE(loaded.error().to_string().starts_with("Failed to read directory: " + dir.str("locked") + ": "))
      << loaded.error().to_string();
  // a.md is readable and valid, yet it is not registered either: a failed walk leaves the registry
  // as it was, with no partial load.
  EXPECT_TRUE(r.all().empty());
}

}  // namespace
}  // namespace qavo::skills

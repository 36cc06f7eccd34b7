/*
 * Runs grep on small trees in temporary workspaces and compares its output text whole, so wording,
 * order and line numbers are all pinned here. The plain cases share one fixture tree. The output
 * cap is checked against a simpler model of the rule, and the ignore rules against git itself, in
 * a repository whose configuration comes from a private home directory. The last test goes through
 * the executor, where ls and glob must refuse a path outside the workspace just as grep does.
 */
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/text/regex.hpp"
#include "search_tool_support.hpp"
#include "tools/builtin/glob.hpp"
#include "tools/builtin/grep.hpp"
#include "tools/builtin/ls.hpp"
#include "tools/executor.hpp"
#include "tools/registry.hpp"

namespace qavo::tools::testing {
namespace {

using builtin::GrepTool;

// The tree behind the table of cases below. A search without a path covers all of it, so a word
// added to one file can change the expected text of several cases.
class GrepToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws.write("ws/notes.txt", "one\ntwo\nword three\nfour\nword five\nsix\nseven\n");
    ws.write("ws/src/main.rs", "fn main() {\n    println!(\"Hello\");\n}\n");
    // Ends in CR LF; the expected output shows the line without its CR.
    ws.write("ws/src/app.tsx", "const Hello = 1;\r\n");
    ws.write("ws/lib/util.ts", "export const hello = 2;\n");
    ws.write("ws/.hidden.txt", "hidden Hello\n");
    // Holds Hello but is not valid UTF-8, so the searches for Hello below must leave it out.
    ws.write("ws/bad.bin", "Hello \xff\xfe\n");
    ws.write("ws/last.txt", "a\nword");
  }
  ToolOutput run(const json::Value& args) const { return run_tool(GrepTool(), args, ws); }

  TempWorkspace ws;
};

TEST_F(GrepToolTest, WritesMatchingLinesWithContextBlocks) {
  const struct {
    json::Value args;
    std::string content;
  } cases[] = {
      {{{"pattern", "word"}, {"path", "notes.txt"}, {"context", 1}},
       " notes.txt:2: two\n>notes.txt:3: word three\n notes.txt:4: four\n--\n"
       " notes.txt:4: four\n>notes.txt:5: word five\n notes.txt:6: six\n--\n"
       "\n2 match(es) in 1 file(s)"},
      {{{"pattern", "one"}, {"path", "notes.txt"}, {"context", 2}},
       ">notes.txt:1: one\n notes.txt:2: two\n notes.txt:3: word three\n--\n\n1 match(es) in 1 file(s)"},
      {{{"pattern", "seven"}, {"path", "notes.txt"}, {"context", 1}},
       " notes.txt:6: six\n>notes.txt:7: seven\n--\n\n1 match(es) in 1 file(s)"},
      {{{"pattern", "three"}, {"path", "notes.txt"}, {"context", "2"}},
       ">notes.txt:3: word three\n\n1 match(es) in 1 file(s)"},  // not an integer: no context
      {{{"pattern", "three"}, {"path", "notes.txt"}, {"context", -1}},
       ">notes.txt:3: word three\n\n1 match(es) in 1 file(s)"},
      {{{"pattern", "^word"}, {"path", "last.txt"}}, ">last.txt:2: word\n\n1 match(es) in 1 file(s)"},
      {{{"pattern", "Hello"}},
       ">.hidden.txt:1: hidden Hello\n>src/app.tsx:1: const Hello = 1;\n>src/main.rs:2:     "
       "println!(\"Hello\");\n"
       "\n3 match(es) in 3 file(s)"},
      {{{"pattern", "1;$"}},
       ">src/app.tsx:1: const Hello = 1;\n\n1 match(es) in 1 file(s)"},  // before a CR LF
      {{{"pattern", "hello"}, {"-i", true}},
       ">.hidden.txt:1: hidden Hello\n>lib/util.ts:1: export const hello = 2;\n>src/app.tsx:1: const Hello = "
       "1;\n"
       ">src/main.rs:2:     println!(\"Hello\");\n\n4 match(es) in 4 file(s)"},
      {{{"pattern", "hello"}, {"-i", "true"}},
       ">lib/util.ts:1: export const hello = 2;\n\n1 match(es) in 1 file(s)"},
      {{{"pattern", "Hello"}, {"glob", "*.rs"}},
       ">src/main.rs:2:     println!(\"Hello\");\n\n1 match(es) in 1 file(s)"},
      {{{"pattern", "Hello"}, {"glob", "src/*.rs"}}, "No matches found for pattern: Hello"},
      {{{"pattern", "ello"}, {"glob", "*.{ts,tsx}"}, {"-i", true}},
       ">lib/util.ts:1: export const hello = 2;\n>src/app.tsx:1: const Hello = 1;\n\n2 match(es) in 2 "
       "file(s)"},
      {{{"pattern", "Hello"}, {"glob", "*.{rs"}},  // a filter that does not compile filters nothing
       ">.hidden.txt:1: hidden Hello\n>src/app.tsx:1: const Hello = 1;\n>src/main.rs:2:     "
       "println!(\"Hello\");\n"
       "\n3 match(es) in 3 file(s)"},
      {{{"pattern", "Hello"}, {"path", "src"}},
       ">src/app.tsx:1: const Hello = 1;\n>src/main.rs:2:     println!(\"Hello\");\n\n2 match(es) in 2 "
       "file(s)"},
      {{{"pattern", "word f"}, {"path", "."}}, ">notes.txt:5: word five\n\n1 match(es) in 1 file(s)"},
      {{{"pattern", "nothing here"}}, "No matches found for pattern: nothing here"},
      {{{"pattern", "Hello"}, {"path", "missing"}}, "No matches found for pattern: Hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const ToolOutput out = run(c.args);
    // Finding nothing is a success too, even under a path that does not exist.
    EXPECT_TRUE(out.succeeded);
    EXPECT_EQ(out.content, c.content);
    EXPECT_FALSE(out.metadata.has_value());
  }
}

// A file past grep's size is not read but named (sparse files stand for big
// ones); one at the size is searched.
TEST(GrepToolSize, NamesTheFilesTooLargeToSearch) {
  TempWorkspace ws;
  for (const auto& [name, size] : {std::pair{"at.txt", builtin::kMaxGrepFileBytes},
                                   std::pair{"big.log", builtin::kMaxGrepFileBytes + 1}}) {
    ws.write(std::string("ws/") + name, "needle\n");
    // The file is filled up with zero bytes, which are valid UTF-8, so needle stays its first
    // line. Both files hold the word, and big.log is one byte over the limit, so its size alone
    // keeps it out.
    std::filesystem::resize_file(ws.ws / name, size);
  }
  ws.write("ws/small.txt", "needle\n");
  // Follows the summary, or the message that nothing matched: in the second case the reader must
  // still learn that big.log was not looked at.
  const std::string skipped = fmt::format("\nSkipped 1 file(s) larger than {} bytes, not searched: big.log",
                                          builtin::kMaxGrepFileBytes);
  EXPECT_EQ(run_tool(GrepTool(), {{"pattern", "needle"}}, ws).content,
            ">at.txt:1: needle\n>small.txt:1: needle\n\n2 match(es) in 2 file(s)" + skipped);
  EXPECT_EQ(run_tool(GrepTool(), {{"pattern", "absent"}}, ws).content,
            "No matches found for pattern: absent" + skipped);
}

TEST_F(GrepToolTest, RefusesMissingPatternsAndExpressionsThatDoNotCompile) {
  // The engine's wording is taken at run time rather than copied here. With -i the error is that
  // of the pattern with (?i) in front, while the message quotes the pattern as the caller gave it.
  const std::string engine_error = text::Regex::compile("(").error().message();
  const std::string caseless_error = text::Regex::compile("(?i)(").error().message();
  const struct {
    json::Value args;
    std::string content;
  } cases[] = {
      {json::Value::object(), "pattern parameter is required"},
      {{{"pattern", json::Value::array()}}, "pattern parameter is required"},
      {{{"pattern", "("}}, "Invalid regex pattern '(': " + engine_error},
      {{{"pattern", "("}, {"-i", true}}, "Invalid regex pattern '(': " + caseless_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const ToolOutput out = run(c.args);
    EXPECT_FALSE(out.succeeded);
    EXPECT_EQ(out.content, c.content);
  }
}

// What the output of `files` (name, lines) is when each line matches,
// following the rule that the cap is checked before each match.
std::string capped_output(const std::vector<std::pair<std::string, std::vector<std::string>>>& files) {
  // The size is tested before a match is added, so the match that passes 102400 bytes is kept
  // whole and the next one ends the search. If no match follows, the plain summary is written
  // although the text is over the cap.
  std::string out;
  std::size_t matches = 0, count = 0;
  for (const auto& [name, lines] : files) {
    // Counted before its lines are looked at: a file whose first match is stopped by the cap is in
    // the total, though nothing of it is in the output.
    ++count;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (out.size() > 102400)
        return out + fmt::format("\n... (output truncated)\nFound {} matches in {} files (output truncated)",
                                 matches, count);
      ++matches;
      out += fmt::format(">{}:{}: {}\n", name, i + 1, lines[i]);
    }
  }
  return out + fmt::format("\n{} match(es) in {} file(s)", matches, count);
}

TEST(GrepToolCap, StopsOnceTheOutputPassesTheCapInWalkOrder) {
  // One file tests a stop inside a long file, 300 files a stop along the walk. A printed line has
  // at least 35 bytes, so 3000 lines make 105000 or more, past the cap, and 300 files of 40 lines
  // make four times that.
  for (const int files : {1, 300}) {
    SCOPED_TRACE(files);
    TempWorkspace ws;
    std::vector<std::pair<std::string, std::vector<std::string>>> expected;
    const int lines = files == 1 ? 3000 : 40;
    for (int f = 0; f < files; ++f) {
      const std::string name = fmt::format("d{}/f{:03}.txt", f % 7, f);
      std::string text;
      std::vector<std::string> texts;
      for (int l = 0; l < lines; ++l) {
        texts.push_back(
            fmt::format("token {} of file {} {}", l, f, std::string(static_cast<std::size_t>(l % 13), 'x')));
        text += texts.back() + "\n";
      }
      ws.write("ws/" + name, text);
      expected.emplace_back(name, std::move(texts));
    }
    // Files are created by number but walked by path: d0/f007.txt comes before d1/f001.txt. The
    // names are distinct, so they alone decide the order of the pairs.
    std::sort(expected.begin(), expected.end());
    const ToolOutput out = run_tool(GrepTool(), {{"pattern", "token"}}, ws);
    EXPECT_TRUE(out.succeeded);
    EXPECT_EQ(out.content, capped_output(expected));
    // Makes sure the cap was really reached; the comparison above would also hold for a search
    // that never got that far.
    EXPECT_NE(out.content.find("\n... (output truncated)\nFound "), std::string::npos);
  }
}

TEST(GrepToolMatchLimit, FailsTheSearchWithTheFileAndTheEngineText) {
  TempWorkspace ws;
  ws.write("ws/a.txt", "aaa\n");
  // The b after the letters makes the match fail, and the nested repetition lets a backtracking
  // engine split 5000 letters in a vast number of ways, until it reaches its match limit.
  ws.write("ws/runaway.txt", "start\n" + std::string(5000, 'a') + "b\nend\n");
  const ToolOutput out = run_tool(GrepTool(), {{"pattern", "(a+)+$"}}, ws);
  EXPECT_FALSE(out.succeeded);
  // The match in a.txt is dropped: one failing file turns the whole output into the error, which
  // names the file by its full path.
  EXPECT_EQ(out.content, "Search failed: " + (ws.ws / "runaway.txt").string() +
                             ": regex match failed: match limit exceeded");
}

// Runs a shell command with the user's git configuration kept out.
int run_isolated(const std::string& command, const std::filesystem::path& home) {
  // GIT_CONFIG_GLOBAL would take the place of the .gitconfig in HOME, so it is unset. The exports
  // end in a semicolon and so hold for all parts of a command joined with &&.
  const std::string env = fmt::format(
      "export HOME='{}' XDG_CONFIG_HOME='{}/.config' GIT_CONFIG_NOSYSTEM=1; unset GIT_CONFIG_GLOBAL; ",
      home.string(), home.string());
  return std::system((env + command).c_str());
}

// A fresh repository with a private home beside it. Tests fill the workspace, then compare the
// files git would keep with those grep reports.
class GrepInGitRepository : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
    home = ws.path() / "home";
    std::filesystem::create_directories(home);
    // The home directory lies next to the workspace, not in it, so neither git's listing nor the
    // search can meet these files.
    ws.write("home/.gitconfig", "[core]\n\texcludesFile = " + (home / "global-ignore").string() + "\n");
    ws.write("home/global-ignore", "global.txt\n");
    ASSERT_EQ(run_isolated(fmt::format("git init -q '{}'", ws.ws.string()), home), 0);
  }
  // The untracked files git itself does not ignore, relative to the workspace.
  std::set<std::string> files_git_keeps() const {
    // Written outside the repository; inside, the listing would show up in itself as an untracked
    // file.
    const std::string listing = (ws.path() / "git-files").string();
    EXPECT_EQ(run_isolated(fmt::format("cd '{}' && git ls-files --others --exclude-standard > '{}'",
                                       ws.ws.string(), listing),
                           home),
              0);
    std::set<std::string> files;
    std::istringstream in(ws.read("git-files"));
    for (std::string line; std::getline(in, line);) files.insert(line);
    return files;
  }

  // The files grep reports for the token, each once.
  std::set<std::string> files_grep_searches() const {
    // Has to live until the tool has run: grep works in this process and would otherwise see the
    // environment of the person running the tests.
    ScopedHome scoped(home);
    const ToolOutput out = run_tool(GrepTool(), {{"pattern", "qavo_token"}}, ws);
    std::set<std::string> files;
    std::istringstream in(out.content);
    // Match lines start with >, the summary does not. In ">src/a.txt:1: x" the first colon is at
    // 10, so the 9 characters after the > are the path. The file names used here must not contain
    // a colon.
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(">")) files.insert(line.substr(1, line.find(':') - 1));
    return files;
  }

  // HOME and friends pointed at `home` while grep reads the global ignore file.
  struct ScopedHome {
    explicit ScopedHome(const std::filesystem::path& home) {
      save("HOME", home.string());
      save("XDG_CONFIG_HOME", (home / ".config").string());
      save("GIT_CONFIG_NOSYSTEM", "1");
      save("GIT_CONFIG_GLOBAL", std::nullopt);
    }
    ~ScopedHome() {
      // Restoring in the order of saving works while a name is saved once; a second save would
      // record the changed value and put that back last. A variable that was unset before is
      // removed, not left empty.
      for (auto& [name, value] : saved)
        value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
    void save(const char* name, std::optional<std::string> value) {
      const char* old = std::getenv(name);
      // The old value is copied before the change, since setenv may invalidate what getenv
      // returned.
      saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  };

  TempWorkspace ws;
  std::filesystem::path home;
};

TEST_F(GrepInGitRepository, SkipsWhatGitIgnoresAndSearchesHiddenFiles) {
  ws.write("ws/.gitignore", "*.log\n!keep.log\nbuild/\n/top.txt\ndocs/**/gen\n**/cache/*.bin\n# a comment\n");
  // The nearer file wins: src/important.log comes back although *.log excludes it above. Its
  // local.txt rule does not reach the local.txt at the root.
  ws.write("ws/src/.gitignore", "local.txt\n!/important.log\n");
  ws.write("ws/.git/info/exclude", "excluded.txt\n");
  for (const char* f :
       {"a.log", "keep.log", "top.txt", "src/top.txt", "build/out.txt", "src/build/x.txt", "docs/a/b/gen",
        "docs/gen", "src/cache/x.bin", "cache/y.bin", "src/local.txt", "local.txt", "src/important.log",
        "excluded.txt", "global.txt", "src/global.txt", ".env", "src/.secret", "plain.txt"})
    ws.write(std::string("ws/") + f, "the qavo_token\n");
  ws.write("ws/binary.txt", "qavo_token \xff\n");

  std::set<std::string> expected = files_git_keeps();
  for (const char* config : {".gitignore", "src/.gitignore"}) expected.erase(config);  // no token in them
  expected.erase("binary.txt");                                                        // not UTF-8
  // Checks on git's listing itself: it must not be empty, must honour the exceptions, and must
  // have used the global ignore file from the private home.
  ASSERT_TRUE(expected.contains(".env"));
  ASSERT_TRUE(expected.contains("keep.log"));
  ASSERT_TRUE(expected.contains("src/important.log"));
  ASSERT_FALSE(expected.contains("global.txt"));
  EXPECT_EQ(files_grep_searches(), expected);
}

TEST_F(GrepInGitRepository, NeverSearchesTheRepositoryMetadata) {
  ws.write("ws/.git/notes.txt", "qavo_token\n");
  // A nested .git is skipped like the one at the root, while .github, which merely starts the
  // same, is searched.
  ws.write("ws/vendor/lib/.git/HEAD", "qavo_token\n");
  ws.write("ws/.github/ci.yml", "qavo_token\n");
  ws.write("ws/vendor/lib/.hidden", "qavo_token\n");
  EXPECT_EQ(files_grep_searches(), (std::set<std::string>{".github/ci.yml", "vendor/lib/.hidden"}));
  // A key that git init writes to .git/config, so there would be a match if that directory were
  // read.
  const ToolOutput config = run_tool(GrepTool(), {{"pattern", "repositoryformatversion"}}, ws);
  EXPECT_EQ(config.content, "No matches found for pattern: repositoryformatversion");
}

TEST(SearchToolsThroughTheExecutor, ConfineThePathArgument) {
  TempWorkspace ws;
  ws.write("ws/src/a.txt", "needle\n");
  // Exists and holds a match, so the refusals below cannot come from a missing directory.
  ws.write("other/b.txt", "needle\n");
  auto registry = std::make_shared<ToolRegistry>(ws.ws);
  registry->register_builtin(std::make_shared<builtin::LsTool>());
  registry->register_builtin(std::make_shared<builtin::GlobTool>());
  registry->register_builtin(std::make_shared<GrepTool>());
  const ToolExecutor executor(ws.ws.string(), registry);
  const ToolContext ctx(ws.ws);

  const json::Value inside = {{"pattern", "needle"}, {"path", "src"}};
  auto ok = rt::block_on(executor.execute_with_context("grep", inside, ctx));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->exit_code, 0);
  EXPECT_EQ(ok->output, ">src/a.txt:1: needle\n\n1 match(es) in 1 file(s)");

  for (const char* tool : {"grep", "glob", "ls"}) {
    SCOPED_TRACE(tool);
    const json::Value outside = {{"pattern", "*"}, {"path", "../other"}};
    // A path that leaves the workspace must give no result at all, not an output that reports a
    // failure.
    EXPECT_FALSE(rt::block_on(executor.execute_with_context(tool, outside, ctx)).has_value());
  }
}

}  // namespace
}  // namespace qavo::tools::testing

/*
 * Tests the workspace search from its parts up to the finished tool output. A query is turned into
 * keywords, the walk picks the files that ignore rules, links and size allow, and each file is
 * scored by its matching lines; the fast, deep and filename modes then report the result in their
 * own form. The first fixture builds a repository with entries on both sides of each walking rule,
 * and the smaller ones use files whose scores can be worked out by hand. The ranking tests call
 * the search function directly, to see order, scores and context lines that the report text would
 * blur.
 */
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "cpp/core/tools/temp_workspace.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/env_guard.hpp"
#include "tools/builtin/agentic_search.hpp"
#include "tools/builtin/agentic_search_parts.hpp"

namespace qavo::tools::testing {
namespace {

namespace as = builtin::agentic_search;
using qavo::test::ScopedEnv;

ToolOutput run(const json::Value& args, const ToolContext& ctx) {
  return rt::block_on(builtin::AgenticSearchTool().execute(args, ctx)).value();
}

// A parser for ".pdf" files, whose text is fixed.
class FakePdfParser final : public document_parser::DocumentParser {
 public:
  std::string name() const override { return "fake-pdf"; }
  // Given in capitals, yet the test file is named report.pdf: the registry must match extensions
  // without regard to case.
  std::vector<std::string> extensions() const override { return {"PDF"}; }
  Expected<std::string> parse(const std::filesystem::path&) const override {
    return std::string("quarterly token report\n");
  }
  // The search still uses this parser for its extension, so a false answer here does not keep the
  // document out.
  bool can_parse(const std::filesystem::path&) const override { return false; }
  std::uint64_t max_file_size() const override { return 1 << 20; }
};

// A git repository with ignore files, hidden entries, links in and out of
// the workspace and files on both sides of the size limit. The user's own
// git configuration is kept out.
class AgenticSearchTest : public ::testing::Test {
 protected:
  // The environment is set from paths inside the workspace, which works because ws is declared
  // before the guards and so is built first.
  AgenticSearchTest()
      : home_("HOME", ws.str()),
        xdg_("XDG_CONFIG_HOME", ws.str(".config")),
        nosystem_("GIT_CONFIG_NOSYSTEM", "1"),
        global_("GIT_CONFIG_GLOBAL", std::nullopt) {}

  void SetUp() override {
    ws.mkdir("ws/.git");
    ws.write("ws/.gitignore", "ignored.rs\nbuild/\n");
    ws.write("ws/.ignore", "skip.txt\n");
    ws.write("ws/src/auth.rs", "fn check() {\n    // token validation\n    validate(token);\n}\n");
    ws.write("ws/.hidden/secret.rs", "token here\n");
    ws.write("ws/docs/notes.md", "# Notes\nthe token expires\n");
    // This file and the next two hold the keyword, so nothing but the ignore rules can keep them
    // out of the results.
    ws.write("ws/ignored.rs", "token validation\n");
    ws.write("ws/build/out.rs", "token validation\n");
    ws.write("ws/skip.txt", "token validation\n");
    ws.write("outside.rs", "token validation token validation\n");
    ws.link("ws/link_out.rs", "../outside.rs");
    // A link to a file inside counts as an entry of its own, so the same text is found under both
    // paths.
    ws.link("ws/link_in.rs", "src/auth.rs");
    const std::string head = "token\n";
    // The 6 bytes of "token\n" are taken off the filler, so this file has exactly the permitted
    // size and the next one byte more. The keyword comes first in both, leaving size as the only
    // difference.
    ws.write("ws/exact.txt", head + std::string(as::kMaxPlainFileBytes - head.size(), 'a'));
    ws.write("ws/over.txt", head + std::string(as::kMaxPlainFileBytes - head.size() + 1, 'a'));
  }

  // Cuts the workspace root and its slash off each path. The set drops the ranking order, so these
  // tests are about which files are found and not where they stand.
  std::set<std::string> found_paths(const as::SearchRequest& request) const {
    std::set<std::string> out;
    const auto found = as::search_workspace(request).value();
    for (const auto& m : found) out.insert(m.path.substr(ws.ws.string().size() + 1));
    return out;
  }

  as::SearchRequest request(std::vector<std::string> keywords) const {
    as::SearchRequest r;
    r.root = ws.ws;
    r.keywords = std::move(keywords);
    // Well above the number of files here, so the result limit never hides one.
    r.max_files = 100;
    return r;
  }

  TempWorkspace ws;
  ScopedEnv home_, xdg_, nosystem_, global_;
};

TEST_F(AgenticSearchTest, WalksWhatTheIgnoreFilesAndTheWorkspaceBoundaryAllow) {
  // Hidden files and a link to a file inside are searched; ignored files, a
  // link out of the workspace and a file over 1 MiB are not.
  EXPECT_EQ(found_paths(request({"token"})),
            (std::set<std::string>{".hidden/secret.rs", "docs/notes.md", "exact.txt", "link_in.rs",
                                   "src/auth.rs"}));
}

TEST_F(AgenticSearchTest, FilenameSearchSkipsTheSameEntries) {
  auto r = request({"rs"});
  std::vector<std::string> paths = as::find_matching_files(r, 100);
  for (auto& p : paths) p = p.substr(ws.ws.string().size() + 1);
  // Compared as a list, not a set, which also fixes the walk order. ignored.rs and link_out.rs
  // have matching names and must still be absent.
  EXPECT_EQ(paths, (std::vector<std::string>{".hidden/secret.rs", "link_in.rs", "src/auth.rs"}));
  // A limit of 0 therefore still returns one path; a caller that wants none has to handle that
  // itself.
  EXPECT_EQ(as::find_matching_files(r, 0).size(), 1u);  // the limit is checked after the first
}

TEST_F(AgenticSearchTest, IncludeFiltersByNameAndAnInvalidGlobFiltersNothing) {
  auto r = request({"token"});
  r.include = "*.md";
  EXPECT_EQ(found_paths(r), (std::set<std::string>{"docs/notes.md"}));
  // The brace is never closed, so the glob cannot be compiled. The search then runs as if no
  // filter were given and finds all five files.
  r.include = "*.{rs";
  EXPECT_EQ(found_paths(r).size(), 5u);
}

TEST_F(AgenticSearchTest, ADocumentParserReadsItsFormatsWithoutHidingTheRest) {
  // The raw bytes are not valid UTF-8 and do not contain the keyword, so a hit in this file can
  // come only from the parser's text.
  ws.write("ws/report.pdf", "%PDF-\xff\xfe binary");
  auto parsers = std::make_shared<document_parser::DocumentParserRegistry>();
  parsers->register_parser(std::make_shared<FakePdfParser>());
  auto r = request({"token"});
  r.parsers = parsers;
  EXPECT_EQ(found_paths(r), (std::set<std::string>{".hidden/secret.rs", "docs/notes.md", "exact.txt",
                                                   "link_in.rs", "report.pdf", "src/auth.rs"}));

  // Deep sampling reads plain text only: the document gives no region.
  ToolContext ctx(ws.ws);
  ctx.document_parsers = parsers;
  const ToolOutput out = run({{"query", "quarterly"}, {"mode", "deep"}}, ctx);
  EXPECT_EQ(out.content, "Deep search found 0 evidence region(s) for \"quarterly\"\n\n");
  // The document did enter the pool through its parsed text, so the empty result arises in the
  // sampling step and not in the first search.
  EXPECT_EQ(out.metadata->at("initial_pool_size"), 1);
}

TEST(AgenticSearchKeywords, PairsThenWordsWithoutStopWords) {
  // Pairs come first and keep their case and punctuation; single words follow in lower case,
  // stripped of punctuation, without stop words or single letters. At most 8 are kept: ten letters
  // make nine pairs and "i j" is dropped. Stop words may still form a pair, as in "is it", and a
  // repeated keyword appears once.
  const struct {
    std::string query;
    std::vector<std::string> keywords;
  } cases[] = {
      {"how does authentication work",
       {"how does", "does authentication", "authentication work", "authentication"}},
      {"a b c d e f g h i j", {"a b", "b c", "c d", "d e", "e f", "f g", "g h", "h i"}},
      {"the", {}},
      {"is it", {"is it"}},
      {"Token, (Validation)!", {"Token, (Validation)!", "token", "validation"}},
      {"  parse  parse ", {"parse parse", "parse"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(as::extract_keywords(c.query), c.keywords);
  }
}

TEST(AgenticSearchKinds, ByExactExtension) {
  EXPECT_EQ(as::file_kind("a/b.rs"), as::FileKind::Code);
  // Extensions are compared with their case, so ".RS" is a plain file and not code.
  EXPECT_EQ(as::file_kind("a/b.RS"), as::FileKind::File);
  EXPECT_EQ(as::file_kind("c.yaml"), as::FileKind::Config);
  EXPECT_EQ(as::file_kind("README.md"), as::FileKind::Docs);
  EXPECT_EQ(as::file_kind("Makefile"), as::FileKind::File);
}

class AgenticSearchReport : public ::testing::Test {
 protected:
  void SetUp() override { ws.write("ws/a.rs", "x\nfoo bar\ny\n"); }
  std::string path() const { return ws.ws.string() + "/a.rs"; }
  TempWorkspace ws;
};

TEST_F(AgenticSearchReport, FastDeepAndFilenameTexts) {
  const ToolContext ctx(ws.ws);
  const ToolOutput fast = run({{"query", "foo"}}, ctx);
  // The score is coverage 1 x 1/sqrt(3) x 1.2 for code = 0.69: one matching line in a file of
  // three, with the only keyword found.
  EXPECT_EQ(fast.content, "Found 1 file(s) matching \"foo\"\n\n─── " + path() +
                              " (code, relevance: 0.69) ───\n  x\n▶ L2: foo bar\n  y\n\n");
  EXPECT_EQ(fast.metadata->dump(), R"({"keywords":["foo"],"mode":"fast","result_count":1})");

  // One hit in three lines: sigma 2, every line sampled.
  const ToolOutput deep = run({{"query", "foo"}, {"mode", "DEEP"}}, ctx);
  // The mode is given in capitals and still understood; the metadata below reports it in lower
  // case.
  EXPECT_EQ(deep.content, "Deep search found 1 evidence region(s) for \"foo\"\n\n━━━ " + path() +
                              " (code, evidence: 1.106) ━━━\n  L   1: x\n▶ L   2: foo bar\n  L   3: y\n\n");
  EXPECT_EQ(deep.metadata->dump(),
            R"({"initial_pool_size":1,"keywords":["foo"],"mode":"deep","result_count":1})");

  const ToolOutput names = run({{"query", "a.rs"}, {"mode", "filename"}}, ctx);
  EXPECT_EQ(names.content, path());
  // "filename" is accepted as a short form, and the metadata names the mode "filename_only".
  EXPECT_EQ(names.metadata->dump(), R"({"mode":"filename_only","result_count":1})");
}

TEST_F(AgenticSearchReport, EmptyResultsAndLenientArguments) {
  const ToolContext ctx(ws.ws);
  const std::string none = "No results found for: foo\n\nTry broader keywords or check the search path.";
  // Odd arguments are not refused. An unknown mode such as "regex" runs the fast search, and a
  // string as max_results does not stop it. "the" leaves no keyword and so finds nothing. With
  // context_lines 0 only the hit itself is printed.
  const struct {
    json::Value args;
    std::string content;
  } cases[] = {
      {{{"query", "foo"}, {"max_results", 0}}, none},
      {{{"query", "foo"}, {"max_results", 0}, {"mode", "deep"}}, none},
      {{{"query", "foo"}, {"max_results", 0}, {"mode", "filename_only"}}, "No files found matching: foo"},
      {{{"query", "the"}}, "No results found for: the\n\nTry broader keywords or check the search path."},
      {{{"query", "foo"}, {"mode", "regex"}, {"max_results", "5"}, {"context_lines", 0}},
       "Found 1 file(s) matching \"foo\"\n\n─── " + path() +
           " (code, relevance: 0.69) ───\n▶ L2: foo bar\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(run(c.args, ctx).content, c.content);
  }
  // The query is the one argument whose absence is an error.
  const ToolOutput missing = run({{"mode", "fast"}}, ctx);
  EXPECT_FALSE(missing.succeeded);
  EXPECT_EQ(missing.content, "query parameter is required");
}

TEST(AgenticSearchRanking, CoverageAndDensityOrderTheFilesAndCapTheLines) {
  TempWorkspace ws;
  std::string many;
  // All 30 lines match but 20 are kept, and the score uses the capped count. Even so, density puts
  // this file ahead of the one that covers both keywords.
  for (int i = 0; i < 30; ++i) many += "alpha\n";
  ws.write("ws/many.txt", many);                       // 0.5 x 20/sqrt(30) x 0.8 = 1.46
  ws.write("ws/both.rs", "alpha beta\nnothing\n");     // 1 x 1/sqrt(2) x 1.2 = 0.85
  ws.write("ws/one.rs", "alpha\nnothing\nnothing\n");  // 0.5 x 1/sqrt(3) x 1.2 = 0.35
  as::SearchRequest r;
  r.root = ws.ws;
  r.keywords = {"alpha", "beta"};
  const auto found = as::search_workspace(r).value();
  ASSERT_EQ(found.size(), 3u);
  EXPECT_TRUE(found[0].path.ends_with("many.txt"));
  EXPECT_TRUE(found[1].path.ends_with("both.rs"));
  EXPECT_TRUE(found[2].path.ends_with("one.rs"));
  EXPECT_EQ(found[0].matches.size(), 20u);  // the lines kept per file
  EXPECT_EQ(found[0].matches.front().line_number, 1u);
  r.max_files = 1;
  EXPECT_EQ(as::search_workspace(r).value().size(), 1u);
}

// Files are scored on several threads and turned away once they cannot
// enter the best: a short list is still the head of the whole ranking,
// ties in walk order.
TEST(AgenticSearchRanking, TheBestFewAreTheHeadOfTheWholeRanking) {
  TempWorkspace ws;
  // Text and extension depend on f modulo 17, 4 and 3, so they repeat every 204 files: f and f +
  // 204 get equal scores, and the 300 files hold many ties. The seven directories make the walk
  // order differ from the order of the numbers.
  for (int f = 0; f < 300; ++f) {
    std::string text;
    // For f = 6 the loop runs 7 times and l = 0, 3, 6 give "alpha beta"; the other four add two
    // lines each, making 7 matching lines out of 11. As l = 0 always takes the first form, each
    // file covers both keywords, and only density and kind separate them.
    for (int l = 0; l < 1 + f % 17; ++l) text += l % (1 + f % 4) == 0 ? "alpha beta\n" : "alpha\nnothing\n";
    ws.write(fmt::format("ws/d{}/f{:03}.{}", f % 7, f, f % 3 == 0 ? "rs" : "txt"), text);
  }
  as::SearchRequest r;
  r.root = ws.ws;
  r.keywords = {"alpha", "beta"};
  // More than the 300 files, so nothing is turned away and this run gives the full ranking to
  // compare with.
  r.max_files = 1000;
  const auto all = as::search_workspace(r).value();
  ASSERT_EQ(all.size(), 300u);
  for (std::size_t max : {1u, 2u, 10u, 45u}) {
    SCOPED_TRACE(max);
    r.max_files = max;
    const auto best = as::search_workspace(r).value();
    ASSERT_EQ(best.size(), max);
    for (std::size_t i = 0; i < max; ++i) {
      // Paths are compared as well as scores, because swapped ties would have equal relevance and
      // go unnoticed.
      EXPECT_EQ(best[i].path, all[i].path);
      EXPECT_EQ(best[i].relevance, all[i].relevance);
      EXPECT_EQ(best[i].matches.size(), all[i].matches.size());
    }
  }
}

TEST(AgenticSearchRanking, CutsTheLinesAroundAHitAcrossLineEnds) {
  TempWorkspace ws;
  // Mixes both kinds of line end, an empty line, and a last line that ends in a carriage return
  // without a newline. It must read as five lines, none of them keeping a "\r".
  ws.write("ws/a.txt", "alpha one\r\nalpha\r\n\r\nthree\nalpha\r");
  as::SearchRequest r;
  r.root = ws.ws;
  r.keywords = {"alpha"};
  const auto found = as::search_workspace(r).value();
  ASSERT_EQ(found.size(), 1u);
  using Lines = std::vector<std::string>;
  // Inside this test the name hides the Expected result type that the parser above returns.
  struct Expected {
    std::size_t number;
    std::string text;
    Lines before, after;
  };
  const Expected expected[] = {
      {1, "alpha one", {}, {"alpha", ""}},
      {2, "alpha", {"alpha one"}, {"", "three"}},
      {5, "alpha", {"", "three"}, {}},
  };
  // Asserted first, as the loop reads the matches by the index of the expected entries.
  ASSERT_EQ(found[0].matches.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const as::MatchLine& m = found[0].matches[i];
    EXPECT_EQ(m.line_number, expected[i].number);
    EXPECT_EQ(m.text, expected[i].text);
    EXPECT_EQ(m.context_before, expected[i].before);
    EXPECT_EQ(m.context_after, expected[i].after);
  }
}

}  // namespace
}  // namespace qavo::tools::testing

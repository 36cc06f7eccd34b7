/*
 * Runs the document parsing tool on files written to a temporary workspace and compares its
 * report, metadata and refusals with exact texts. The fixture builds a new tool and context for
 * each run from its shared fake model and optional parser registry, so a test sets these before it
 * calls run. Without a query the tool answers from the file's structure alone; with one it also
 * sends the text to the model, and the tests read back what was sent. Files that cannot be read as
 * text, lie outside the workspace or are too large come back as unsuccessful outputs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpp/core/tools/temp_workspace.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/fake_llm_client.hpp"
#include "support/fake_security.hpp"
#include "tools/builtin/agentic_parse.hpp"

namespace qavo::tools::testing {
namespace {

using builtin::AgenticParseTool;
using qavo::testing::FakeLlmClient;

// Takes ".doc" files up to a limit; its text names the parser.
class FakeDocParser final : public document_parser::DocumentParser {
 public:
  explicit FakeDocParser(std::uint64_t limit) : limit_(limit) {}
  std::string name() const override { return "fake-doc"; }
  std::vector<std::string> extensions() const override { return {"doc"}; }
  // The text has two lines, while the files given to this parser have one, so the line count in
  // the metadata tells which text was used.
  Expected<std::string> parse(const std::filesystem::path&) const override {
    return std::string("# Parsed\nby the parser\n");
  }
  // The tool uses this parser for ".doc" files although it answers false here, so the choice rests
  // on extension and size.
  bool can_parse(const std::filesystem::path&) const override { return false; }
  std::uint64_t max_file_size() const override { return limit_; }

 private:
  std::uint64_t limit_;
};

// Gives each test its own workspace and fake model. The registry stays null unless a test creates
// one, so by default the tool runs without any parser.
class AgenticParseTest : public ::testing::Test {
 protected:
  // Refusals arrive as a ToolOutput with succeeded false, not as an error, which is why value()
  // can be taken even for bad arguments.
  ToolOutput run(const json::Value& args, std::shared_ptr<security::SecurityProvider> security = nullptr) {
    const AgenticParseTool tool(llm, std::move(security));
    ToolContext ctx(ws.ws);
    ctx.document_parsers = parsers;
    return rt::block_on(tool.execute(args, ctx)).value();
  }
  std::string path(const std::string& rel) const { return (ws.ws / rel).string(); }
  // What the model was sent as the user message of its only call.
  std::string sent() const {
    // A fake that has answered several calls fails this check, so a test that asks repeatedly must
    // replace llm before each run.
    const auto requests = llm->requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? std::string() : requests[0].messages.at(0).text();
  }

  TempWorkspace ws;
  std::shared_ptr<FakeLlmClient> llm = std::make_shared<FakeLlmClient>();
  std::shared_ptr<document_parser::DocumentParserRegistry> parsers;
};

TEST_F(AgenticParseTest, StrategiesSectionsAndSummaries) {
  // Without a strategy, the choice follows name and content: "data" has no extension but three
  // comma lines, giving a header and 2 data rows, while a single such line stays narrative. "Code"
  // is accepted in any case, and the unknown "pdf" falls back to the automatic choice. In x.yaml
  // three of the four lines under the heading are quoted and the fourth is only counted.
  const struct {
    std::string file, content;
    std::optional<std::string> strategy;
    std::string expected_strategy, summary;
  } cases[] = {
      {"data",
       "a,b,c\nd,e,f\ng\n",
       {},
       "tabular",
       "\n## Structural Summary\n\n### Table (2 data rows)\n\nHeader row: `a,b,c`\n"},
      {"one", "a,b\n", {}, "narrative", "\n## Structural Summary\n\n> a,b\n\n"},
      {"notes.MD", "\n# Title\n", {}, "narrative", "\n## Structural Summary\n\n\n### Title\n\n\n"},
      {"empty.txt", "", {}, "narrative", "\n## Structural Summary\n\n(no structure detected)\n"},
      {"lib.txt", "pub fn a() {}\n  struct B;\nlet x = 1;\n", "Code", "code",
       "\n## Structural Summary\n\n### Symbols\n\n- `pub fn a() {}`\n- `struct B;`\n"},
      {"x.yaml", "###\nk: 1\nl: 2\nm: 3\nn: 4\n", "pdf", "structured",
       "\n## Structural Summary\n\n### \n\n> k: 1\n> l: 2\n> m: 3\n_… 1 more lines_\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ws.write("ws/" + c.file, c.content);
    json::Value args = {{"path", c.file}};
    if (c.strategy) args["strategy"] = *c.strategy;
    const ToolOutput out = run(args);
    ASSERT_TRUE(out.succeeded) << out.content;
    EXPECT_EQ(out.metadata->at("strategy"), c.expected_strategy);
    // Only the end is compared, because the head of the report holds the temporary path and the
    // counts.
    EXPECT_TRUE(out.content.ends_with(c.summary)) << out.content;
  }
  EXPECT_EQ(llm->calls(), 0u);
}

TEST_F(AgenticParseTest, ReportWithoutQueryMakesNoModelCall) {
  // The four words include the "#" mark, as words are split at whitespace. The carriage return
  // must not reach the quoted line in the summary.
  ws.write("ws/a.md", "# Head\nsome words\r\n");
  const ToolOutput out = run({{"path", "a.md"}});
  EXPECT_EQ(out.content, "# Agentic Parse: `" + path("a.md") +
                             "`\n\n- **Strategy**: `narrative`\n- **Lines**: 2\n- **Words**: 4\n"
                             "\n## Structural Summary\n\n### Head\n\n> some words\n\n");
  // The dump is compared as text, which fixes the key order as well as the values.
  EXPECT_EQ(out.metadata->dump(), R"({"file":")" + path("a.md") +
                                      R"(","lines":2,"llm_used":false,"strategy":"narrative","words":4})");
  EXPECT_EQ(llm->calls(), 0u);
}

TEST_F(AgenticParseTest, QueryAsksTheModelWithTheDocumentCut) {
  ws.write("ws/a.txt", "hello");
  llm->push(qavo::testing::reply_step(qavo::testing::text_reply("It says hello.")));
  const ToolOutput out = run({{"path", "a.txt"}, {"query", "What?"}});
  EXPECT_TRUE(out.content.ends_with("\n## Query Answer\n\nIt says hello.\n"));
  EXPECT_EQ(out.metadata->at("llm_used"), true);
  EXPECT_EQ(
      sent(),
      "Document: `" + path("a.txt") +
          "`\nParse strategy: narrative\n\n--- DOCUMENT ---\nhello\n--- END DOCUMENT ---\n\nQuery: What?");
  const auto request = llm->requests().at(0);
  // The system text is pinned by its length alone, so a rewording that changes the length must
  // change this number too.
  EXPECT_EQ(request.system->size(), 178u);
  EXPECT_TRUE(request.tools.empty());

  // An empty part means that the whole text is expected. The limit counts characters, not bytes:
  // 6000 two-byte letters make 12000 bytes and still go out uncut, and exactly 8000 characters get
  // no truncation note.
  const struct {
    std::string text;
    std::string part;
  } cases[] = {
      {std::string(10000, 'x'), std::string(8000, 'x') + "\n… (document truncated to 8000 chars)"},
      {std::string(8000, 'x'), std::string(8000, 'x')},
      {[] {
         std::string s;
         for (int i = 0; i < 6000; ++i) s += "é";
         return s;
       }(),
       ""},
  };
  for (const auto& c : cases) {
    // A new fake for each case, since sent() accepts one request only.
    llm = std::make_shared<FakeLlmClient>();
    llm->push(qavo::testing::reply_step(qavo::testing::text_reply("ok")));
    ws.write("ws/long.txt", c.text);
    // An empty query still counts as a query and reaches the model.
    run({{"path", "long.txt"}, {"query", ""}});
    const std::string part = c.part.empty() ? c.text : c.part;
    // Both markers are part of the search. Without the closing one, a document that was cut too
    // late or carried an unexpected note would still match.
    EXPECT_NE(sent().find("--- DOCUMENT ---\n" + part + "\n--- END DOCUMENT ---"), std::string::npos);
  }
}

TEST_F(AgenticParseTest, TheModelSeesTheDocumentRedactedAndAFailureIsTheAnswer) {
  ws.write("ws/keys.txt", "token SECRET here\n");
  llm->push(qavo::testing::error_step("boom"));
  const ToolOutput out =
      run({{"path", "keys.txt"}, {"query", "keys?"}},
          std::make_shared<qavo::testing::FakeSecurity>(std::vector<std::string>{"SECRET"}));
  // A failed model call does not fail the tool: the structural report is still useful, so the
  // error is written where the answer would be.
  EXPECT_TRUE(out.succeeded);
  EXPECT_TRUE(out.content.ends_with("\n## Query Answer\n\n[LLM extraction failed: boom]\n")) << out.content;
  EXPECT_EQ(sent().find("SECRET"), std::string::npos);
  // The absence of the word alone would also hold for an empty document; this shows that the rest
  // of the line was sent.
  EXPECT_NE(sent().find("token [REDACTED] here"), std::string::npos);
}

TEST_F(AgenticParseTest, ParserUpToItsLimitThenPlainTextThenNothing) {
  parsers = std::make_shared<document_parser::DocumentParserRegistry>();
  parsers->register_parser(std::make_shared<FakeDocParser>(10));
  // The parser's limit is inclusive: 10 bytes still go to it, and 11 do not.
  ws.write("ws/fits.doc", std::string(10, 'a'));
  ws.write("ws/over.doc", std::string(11, 'b'));
  ws.write("ws/binary.bin", "\xff\xfe\x00");
  // Valid UTF-8 each, but a PDF and a ZIP container: no text without a parser.
  ws.write("ws/report.pdf", "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\n%%EOF\n");
  ws.write("ws/sheet.xlsx", std::string("PK\x03\x04\x14\x0a", 6) + "xl/workbook.xml");
  EXPECT_EQ(run({{"path", "fits.doc"}}).metadata->at("lines"), 2);  // the parser's text
  // Over the parser's limit the file is not refused but read as plain text, and its 11 letters
  // make one line.
  EXPECT_EQ(run({{"path", "over.doc"}}).metadata->at("lines"), 1);  // the file's own
  for (const char* name : {"binary.bin", "report.pdf", "sheet.xlsx"}) {
    SCOPED_TRACE(name);
    const ToolOutput refused = run({{"path", name}});
    EXPECT_FALSE(refused.succeeded);
    EXPECT_EQ(refused.content,
              "Cannot read `" + path(name) + "` — it appears to be a binary file with no registered parser.");
  }
}

TEST_F(AgenticParseTest, RefusesBadPathsAndOversizedFiles) {
  // The file exists beside the workspace, so the refusal comes from the boundary and not from a
  // missing file.
  ws.write("outside.txt", "x");
  ws.write("ws/huge.txt");
  // Resizing an empty file reaches one byte over the limit, 10485760 + 1 = 10485761, without
  // building that much text in memory.
  std::filesystem::resize_file(ws.ws / "huge.txt", builtin::kMaxDocumentBytes + 1);
  const struct {
    json::Value args;
    std::string content;
  } cases[] = {
      {{{"query", "x"}}, "path parameter is required"},
      {{{"path", "../outside.txt"}}, "Path escapes workspace: ../outside.txt"},
      {{{"path", "huge.txt"}},
       "File too large to parse: `" + path("huge.txt") + "` (10485761 bytes; the limit is 10485760 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const ToolOutput out = run(c.args);
    EXPECT_FALSE(out.succeeded);
    EXPECT_EQ(out.content, c.content);
  }
  // Only the start is fixed, leaving the reason that follows it open.
  EXPECT_TRUE(run({{"path", "missing.txt"}}).content.starts_with("Failed to resolve path: "));
}

}  // namespace
}  // namespace qavo::tools::testing

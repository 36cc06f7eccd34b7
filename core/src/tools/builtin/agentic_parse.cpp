/*
 * Turns a file into a structural summary and, when a query is given, adds a model's answer about
 * its content. execute checks the arguments, then a pool thread looks at the file, applies the
 * read denials and decodes the text through a registered parser or as plain UTF-8. Back in the
 * coroutine the text is counted, given a strategy and summarised; for a query, document_part
 * prepares the copy that goes into the prompt. Problems with the path or the file end the call
 * with an error output, while a failed model call only changes the answer section.
 */
#include "tools/builtin/agentic_parse.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

#include <fmt/core.h>

#include "document_parser/container_signature.hpp"
#include "platform/fs/fd.hpp"
#include "platform/json/args.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/whitespace.hpp"
#include "tools/builtin/agentic_parse_document.hpp"
#include "tools/builtin/schema.hpp"
#include "tools/path.hpp"

namespace qavo::tools::builtin {

namespace ap = agentic_parse;

namespace {

namespace fs = std::filesystem;

// The schema's text for max_chars names this default too, so both have to change together.
constexpr std::uint64_t kDefaultMaxChars = 8000;

constexpr std::string_view kSystemText =
    "You are a document analysis assistant. The user will provide document content and ask you to extract "
    "information from it. Answer based solely on the provided content. Be concise.";

// ---- schema ----

json::Value agentic_parse_schema() {
  json::Value properties = json::Value::object();
  properties["path"] = schema_property(
      "string",
      "Required. Path to the file to parse, relative to the workspace or absolute. Always provide this exact "
      "field name: 'path'.");
  properties["query"] = schema_property(
      "string",
      "Optional. Extraction goal or question, for example 'What are the key findings?'. Triggers "
      "LLM-enhanced extraction.");
  properties["strategy"] = schema_property("string", "Optional. Parse strategy. Default: auto.");
  // execute does not compare the argument with this list; it hands the text to ap::strategy_from,
  // so a name added here must be known there.
  properties["strategy"]["enum"] = json::Value::array({"auto", "structured", "narrative", "tabular", "code"});
  properties["max_chars"] = schema_property(
      "integer", "Optional. Maximum characters of document content sent to the LLM. Default: 8000.");
  json::Value examples = json::Value::array();
  examples.push_back({{"path", "README.md"}});
  examples.push_back({{"path", "report.pdf"},
                      {"query", "What are the key findings?"},
                      {"strategy", "narrative"},
                      {"max_chars", 6000}});
  // Only path is required, which matches execute: the other three arguments have a default or may
  // be absent.
  return object_schema(std::move(properties), {"path"}, std::move(examples));
}

// ---- arguments ----

struct ParseRequest {
  fs::path resolved;
  // Without a value no model is called and the output ends with the structural summary.
  std::optional<std::string> query;
  // Auto is a request to choose, resolved by ap::detect once the text is there.
  ap::ParseStrategy strategy = ap::ParseStrategy::Auto;
  std::uint64_t max_chars = kDefaultMaxChars;
};

// ---- the work ----

// The document's text: the registry's parser's, else the file's own as
// UTF-8 text below the size limit, unless it is a document container; else
// the failed output to give.
std::expected<std::string, ToolOutput> decode_file(const fs::path& workspace, const fs::path& resolved,
                                                   const document_parser::DocumentParserRegistry* parsers) {
  // Without a registry, or when it gives no text for this file, the plain reading below is tried;
  // the parser's own error is not reported.
  if (parsers) {
    if (auto text = parsers->parse_file(resolved)) return std::move(*text);
  }
  const std::string shown = resolved.string();
  // A failed open is not reported here. It leaves bytes empty, which ends in the "Cannot read"
  // output further down.
  auto fd = open_in_workspace(workspace, resolved, O_RDONLY);
  struct stat st {};
  // The size is taken from the open descriptor and tested before reading, so an oversized file is
  // not loaded into memory. A file of exactly kMaxDocumentBytes still passes. Text from a
  // registered parser has already been returned and does not meet this limit.
  if (fd && ::fstat(fd->get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kMaxDocumentBytes)
    return std::unexpected(
        ToolOutput::error(fmt::format("File too large to parse: `{}` ({} bytes; the limit is {} bytes)",
                                      shown, st.st_size, kMaxDocumentBytes)));
  std::optional<std::string> bytes;
  if (fd) {
    if (auto read = qavo::fs::read_all(fd->get())) bytes = std::move(*read);
  }
  // A PDF or a ZIP container is refused even when its bytes pass as text.
  if (!bytes || !text::is_valid_utf8(*bytes) || document_parser::container_kind(*bytes))
    return std::unexpected(ToolOutput::error(
        fmt::format("Cannot read `{}` — it appears to be a binary file with no registered parser.", shown)));
  return std::move(*bytes);
}

// The part of the document the model sees: redacted first, so that a cut
// cannot split a secret out of its pattern, then cut to max_chars.
std::string document_part(std::string_view text, std::uint64_t max_chars,
                          security::SecurityProvider* security) {
  // Without a security provider the text is passed on as it is.
  std::string redacted = security ? security->sanitize_output(text) : std::string(text);
  // The limit counts characters, not bytes, so multi-byte text is not cut short. The notice comes
  // on top of it: with max_chars 6000, a text of 6001 characters is cut to 6000 and then gets the
  // extra line.
  if (text::char_count(redacted) <= max_chars) return redacted;
  return fmt::format("{}\n… (document truncated to {} chars)", text::truncate_chars(redacted, max_chars),
                     max_chars);
}

}  // namespace

AgenticParseTool::AgenticParseTool(std::shared_ptr<llm::LlmClient> llm_client,
                                   std::shared_ptr<security::SecurityProvider> security)
    : llm_client_(std::move(llm_client)), security_(std::move(security)) {}

std::string AgenticParseTool::name() const { return "agentic_parse"; }

std::string AgenticParseTool::description() const {
  return "Intelligent document parsing with LLM-enhanced extraction. Supports PDFs, Word docs, spreadsheets "
         "(via registered parsers), Markdown, source code, CSV, and more. Automatically detects the optimal "
         "parse strategy. Provide a `query` to extract specific information using the LLM.";
}

json::Value AgenticParseTool::parameters() const { return agentic_parse_schema(); }

// ctx is held by reference and read again after the first suspension, so it must live until the
// task completes. Every failure in this body is reported to the model as a ToolOutput; none uses
// the error side of Expected.
rt::Task<Expected<ToolOutput>> AgenticParseTool::execute(const json::Value& args,
                                                         const ToolContext& ctx) const {
  const auto path = json::get_string(args, "path");
  if (!path) co_return ToolOutput::error("path parameter is required");
  auto resolved = ctx.resolve_path(*path);
  if (!resolved) co_return ToolOutput::error(resolved.error().message());

  ParseRequest request;
  request.resolved = std::move(*resolved);
  request.query = json::get_string(args, "query");
  if (const auto strategy = json::get_string(args, "strategy"))
    request.strategy = ap::strategy_from(*strategy);
  // An absent max_chars, or one that get_u64 gives no value for, falls back to the default.
  request.max_chars = json::get_u64(args, "max_chars").value_or(kDefaultMaxChars);
  const std::string shown = request.resolved.string();

  // Reading and parsing block: the pool does them.
  auto read = [workspace = ctx.workspace, resolved = request.resolved, parsers = ctx.document_parsers,
               unreadable = ctx.read_denials(), given = *path]() -> std::expected<std::string, ToolOutput> {
    // The error_code overload reports a failure without throwing. Any failed lookup gives the same
    // "File not found" output, also when a parent directory may not be searched.
    std::error_code ec;
    (void)fs::status(resolved, ec);
    if (ec) return std::unexpected(ToolOutput::error(fmt::format("File not found: {}", resolved.string())));
    // The file's text goes to the model as read would give it.
    if (unreadable.covers(given))
      return std::unexpected(ToolOutput::error(ReadDenials::refusal(resolved.string())));
    // Comes last, so that neither a parser nor the plain reading opens a file that the checks
    // above turned away.
    return decode_file(workspace, resolved, parsers.get());
  };
  // The closure owns copies of what it needs, so the pool thread uses no local of this coroutine.
  auto text = co_await rt::spawn_blocking(std::move(read));
  if (!text) co_return std::move(text.error());

  // Lines and words are counted on the whole decoded text, so max_chars has no influence on them.
  const std::size_t lines = ap::split_lines(*text).size();
  const std::size_t words = text::split_whitespace(*text).size();
  // Detection looks at both path and text and therefore has to wait for the reading. A strategy
  // named by the caller is kept. The name below is taken after this step, so the output shows the
  // strategy really used and not "auto".
  if (request.strategy == ap::ParseStrategy::Auto) request.strategy = ap::detect(request.resolved, *text);
  const std::string_view strategy = ap::strategy_name(request.strategy);
  std::string content =
      fmt::format("# Agentic Parse: `{}`\n\n- **Strategy**: `{}`\n- **Lines**: {}\n- **Words**: {}\n", shown,
                  strategy, lines, words);
  // The summary is built from the full text as well, whether or not a query follows.
  content += ap::build_structural_summary(ap::parse_document(*text, request.strategy), request.strategy);

  if (request.query) {
    // The markers set the document apart from the question, which comes last. The strategy named
    // here is the resolved one.
    const std::vector<llm::Message> messages = {llm::Message::user(fmt::format(
        "Document: `{}`\nParse strategy: {}\n\n--- DOCUMENT ---\n{}\n--- END DOCUMENT ---\n\nQuery: {}",
        shown, strategy, document_part(*text, request.max_chars, security_.get()), *request.query))};
    const std::optional<std::string> system{std::string(kSystemText)};
    // An empty list: the model can only answer in text and gets no tools to call.
    const std::vector<llm::ToolDefinition> no_tools;
    // The calling run's model, which follows /model; the session's at
    // mounting otherwise.
    const auto client = ctx.llm_client ? ctx.llm_client : llm_client_;
    auto reply = co_await client->complete(messages, system, no_tools);
    // A failed call becomes the answer's text, so the summary already built is still returned and
    // the output counts as a success.
    const std::string answer =
        reply ? reply->text() : fmt::format("[LLM extraction failed: {}]", reply.error().message());
    content += "\n## Query Answer\n\n" + answer + "\n";
  }
  // The metadata repeats the figures of the heading in structured form, so callers need not parse
  // the text.
  co_return ToolOutput::success(std::move(content))
      .with_metadata({{"file", shown},
                      {"llm_used", request.query.has_value()},
                      {"lines", lines},
                      {"strategy", strategy},
                      {"words", words}});
}

}  // namespace qavo::tools::builtin

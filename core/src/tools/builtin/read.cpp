#include "tools/builtin/read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "document_parser/container_signature.hpp"
#include "platform/json/args.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/utf8.hpp"
#include "tools/builtin/schema.hpp"
#include "tools/path.hpp"

namespace qavo::tools::builtin {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kDefaultLimit = 2000;
constexpr std::size_t kMaxLineBytes = 2000;
constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::size_t kMinChunkBytes = 512;

// ---- schema ----

json::Value read_schema() {
  json::Value properties = json::Value::object();
  properties["file_path"] = schema_property(
      "string",
      "Required. Path to the file to read, absolute or relative to the workspace. Always provide this exact "
      "field name: 'file_path'.");
  properties["offset"] =
      schema_property("integer", "Optional. Line number to start reading from. 0-indexed. Default: 0.");
  properties["limit"] =
      schema_property("integer", "Optional. Maximum number of lines to read. Default: 2000.");
  json::Value examples = json::Value::array();
  examples.push_back({{"file_path", "src/main.rs"}});
  examples.push_back({{"file_path", "src/main.rs"}, {"offset", 40}, {"limit", 80}});
  return object_schema(std::move(properties), {"file_path"}, std::move(examples));
}

// ---- arguments ----

struct ReadRequest {
  std::string file_path;
  std::uint64_t offset = 0;  // first line shown, 0-based
  std::uint64_t limit = kDefaultLimit;
};

// ---- the work ----

// Each line as "{:>6}\t{}\n" would format it: its number right-aligned in
// six columns (wider when it needs more), a tab, the line. Written by hand,
// as a read's output is mostly this and a formatting call per line costs
// more than the bytes it writes.
void append_numbered(std::string& out, std::uint64_t number, std::string_view line) {
  // The number and tab are put together first, padded in front: one append
  // for them, one for the line.
  char prefix[std::numeric_limits<std::uint64_t>::digits10 + 2] = {' ', ' ', ' ', ' ', ' '};
  char digits[std::numeric_limits<std::uint64_t>::digits10 + 1];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), number).ptr;
  const auto width = static_cast<std::size_t>(end - digits);
  const std::size_t start = width < 6 ? 6 - width : 0;
  std::memcpy(prefix + start, digits, width);
  prefix[start + width] = '\t';
  out.append(prefix, start + width + 1);
  out.append(line);
  out += '\n';
}

// Renders the window of lines while the file streams through: each line
// shown goes into the output, numbered and cut, as it ends, so that no line
// is kept apart from the output. Lines outside the window are only counted.
class WindowCollector {
 public:
  WindowCollector(std::uint64_t offset, std::uint64_t limit, std::size_t expected_bytes)
      : offset_(offset), limit_(limit) {
    out_.reserve(expected_bytes);
  }

  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t lf = bytes.find('\n');
      append(bytes.substr(0, lf));
      if (lf == std::string_view::npos) return;
      end_line(true);
      bytes.remove_prefix(lf + 1);
    }
  }

  // The end of the file: a last line without a line feed is a line too.
  void finish() {
    if (length_ > 0) end_line(false);
  }

  std::uint64_t total() const { return line_; }
  // The numbered lines of the window; the rest of the output follows them.
  std::string& output() { return out_; }

 private:
  bool in_window() const { return line_ >= offset_ && line_ - offset_ < limit_; }

  void append(std::string_view piece) {
    if (piece.empty()) return;
    // Two bytes beyond the cut: the one that tells whether the cut falls on
    // a character boundary, and a carriage return that may end the line.
    if (in_window() && kept_.size() < kMaxLineBytes + 2)
      kept_.append(piece.substr(0, kMaxLineBytes + 2 - kept_.size()));
    length_ += piece.size();
    last_byte_ = piece.back();
  }

  void end_line(bool at_line_feed) {
    if (in_window()) {
      // A carriage return just before the line feed belongs to the line ending.
      const std::uint64_t length = at_line_feed && length_ > 0 && last_byte_ == '\r' ? length_ - 1 : length_;
      const std::string_view text(kept_.data(),
                                  static_cast<std::size_t>(std::min<std::uint64_t>(kept_.size(), length)));
      append_numbered(out_, line_ + 1, text::truncate_bytes(text, kMaxLineBytes));
    }
    kept_.clear();
    length_ = 0;
    ++line_;
  }

  std::uint64_t offset_;
  std::uint64_t limit_;
  std::uint64_t line_ = 0;    // 0-based number of the line being read
  std::string kept_;          // its first bytes, when it is in the window
  std::uint64_t length_ = 0;  // its length so far
  char last_byte_ = 0;        // its last byte so far
  std::string out_;
};

std::string read_failure(const fs::path& resolved, const std::string& reason) {
  return fmt::format("Failed to read file {}: {}", resolved.string(), reason);
}

// The first bytes of a file, by which a file that is not UTF-8 text is told
// apart: an image, another binary file, or text in another encoding.
constexpr std::size_t kSampleBytes = 8000;

std::optional<std::string_view> image_kind(std::string_view head) {
  struct Magic {
    std::string_view bytes;
    std::string_view kind;
  };
  static constexpr Magic kImages[] = {
      {"\x89PNG\r\n\x1a\n", "PNG"}, {"\xff\xd8\xff", "JPEG"}, {"GIF87a", "GIF"}, {"GIF89a", "GIF"}};
  for (const Magic& m : kImages)
    if (head.starts_with(m.bytes)) return m.kind;
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") return "WebP";
  return std::nullopt;
}

// Control bytes that text does not hold (tab, line feed, vertical tab, form
// feed, carriage return and escape are allowed).
bool looks_binary(std::string_view sample) {
  return std::any_of(sample.begin(), sample.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x09 || (b > 0x0d && b < 0x20 && b != 0x1b);
  });
}

std::string container_reason(std::string_view kind) {
  return fmt::format("it is a {} file, not text; read shows text files only", kind);
}

// Why the file cannot be shown: the model reads "invalid UTF-8 sequence at
// byte 0" as a fault to retry, where it should try another way.
std::string not_text(std::string_view sample, const text::Utf8Error& fault) {
  if (auto kind = document_parser::container_kind(sample)) return container_reason(*kind);
  if (auto kind = image_kind(sample))
    return fmt::format("it is a {} image, not text; read shows text files only", *kind);
  if (looks_binary(sample)) return "it is a binary file, not text; read shows text files only";
  return fmt::format("it is not UTF-8 text ({})", fault.to_string());
}

// The window's lines, then the note on the lines after it.
std::string numbered_window(WindowCollector& window, std::uint64_t offset, std::uint64_t limit) {
  std::string& out = window.output();
  const std::uint64_t total = window.total();
  const std::uint64_t end_of_window = limit > std::numeric_limits<std::uint64_t>::max() - offset
                                          ? std::numeric_limits<std::uint64_t>::max()
                                          : offset + limit;
  if (end_of_window < total)
    fmt::format_to(std::back_inserter(out),
                   "\n... ({} more lines not shown, use offset/limit to read more)\n", total - end_of_window);
  return std::move(out);
}

// Reads the file in chunks, checking as it goes that it is UTF-8 text (a
// character may be split between two chunks), and renders the window. The
// file is the one `lent` names when the caller resolved it just now (see
// Tool::BlockingCall), else resolved here; either way it is opened by the
// walk below the workspace, which follows no link swapped in meanwhile.
ToolOutput read_window(const fs::path& workspace, const ReadRequest& request, const fs::path* lent) {
  auto resolved = lent ? PathResult(*lent) : resolve_path(workspace, request.file_path);
  if (!resolved) return ToolOutput::error(fmt::format("Failed to resolve path: {}", resolved.error()));
  auto fd = open_in_workspace(workspace, *resolved, O_RDONLY);
  if (!fd) return ToolOutput::error(read_failure(*resolved, fd.error().to_string()));

  // A chunk the size of the file and a byte to find its end, up to
  // kChunkBytes: a small file takes a small buffer (a file that grows while
  // it is read is read on in chunks of that size).
  std::size_t chunk = kChunkBytes;
  std::uint64_t size = 0;
  if (struct stat st{}; ::fstat(fd->get(), &st) == 0 && st.st_size >= 0) {
    size = static_cast<std::uint64_t>(st.st_size);
    chunk = std::clamp<std::uint64_t>(size + 1, kMinChunkBytes, kChunkBytes);
  }

  // Room for a small file's whole output (its bytes and a number per line of
  // some 30 bytes) from the start, so the output is not grown line by line.
  WindowCollector window(request.offset, request.limit,
                         std::min<std::uint64_t>(size + size / 4 + 64, kChunkBytes));
  std::string sample;         // the file's first bytes
  std::string buffer;         // a character begun in the last chunk, then the new chunk
  std::size_t pending = 0;    // bytes of that begun character
  std::uint64_t checked = 0;  // bytes of the file before the buffer
  for (;;) {
    // Not zeroed first: read fills what is kept, and zeroing a chunk costs
    // a small file's read many times over.
    buffer.resize_and_overwrite(pending + chunk, [](char*, std::size_t size) { return size; });
    const ssize_t n = ::read(fd->get(), buffer.data() + pending, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ToolOutput::error(read_failure(*resolved, IoError::last_os_error().to_string()));
    }
    if (n == 0) break;
    const std::string_view data(buffer.data(), pending + static_cast<std::size_t>(n));
    const std::string_view fresh = data.substr(pending);
    if (sample.size() < kSampleBytes) sample.append(fresh.substr(0, kSampleBytes - sample.size()));
    window.feed(fresh);
    const auto bad = text::check_utf8(data);
    if (bad && !bad->incomplete)
      return ToolOutput::error(
          read_failure(*resolved, not_text(sample, text::Utf8Error{checked + bad->valid_up_to, false})));
    const std::size_t valid = bad ? bad->valid_up_to : data.size();
    pending = data.size() - valid;
    std::memmove(buffer.data(), buffer.data() + valid, pending);
    checked += valid;
  }
  if (pending > 0)
    return ToolOutput::error(read_failure(*resolved, not_text(sample, text::Utf8Error{checked, true})));
  // A PDF or a ZIP container is not text even when its bytes pass as UTF-8.
  if (auto kind = document_parser::container_kind(sample))
    return ToolOutput::error(read_failure(*resolved, container_reason(*kind)));
  window.finish();

  // ---- output texts ----
  const std::uint64_t total = window.total();
  if (total > 0 && request.offset >= total)
    return ToolOutput::error(fmt::format("Offset {} exceeds file length ({} lines)", request.offset, total));
  return ToolOutput::success(numbered_window(window, request.offset, request.limit));
}

}  // namespace

std::string ReadTool::name() const { return "read"; }

std::string ReadTool::description() const {
  return "Read the contents of a file. Returns line-numbered output. Supports text files and images.";
}

json::Value ReadTool::parameters() const { return read_schema(); }

Tool::BlockingCall ReadTool::blocking_call(const json::Value& args, const ToolContext& ctx) const {
  auto file_path = json::get_string(args, "file_path");
  if (!file_path) return {};
  ReadRequest request;
  request.file_path = std::move(*file_path);
  request.offset = json::get_u64(args, "offset").value_or(0);
  request.limit = json::get_u64(args, "limit").value_or(kDefaultLimit);
  return [workspace = ctx.workspace,
          request = std::move(request)](const fs::path* checked) -> Expected<ToolOutput> {
    return read_window(workspace, request, checked);
  };
}

rt::Task<Expected<ToolOutput>> ReadTool::execute(const json::Value& args, const ToolContext& ctx) const {
  auto work = blocking_call(args, ctx);
  if (!work) co_return ToolOutput::error("file_path parameter is required");
  // Named, not a temporary of the co_await: g++ 12 frees such a temporary twice.
  auto unlent = [work = std::move(work)]() mutable { return work(nullptr); };
  co_return co_await rt::spawn_blocking(std::move(unlent));
}

}  // namespace qavo::tools::builtin

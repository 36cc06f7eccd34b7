// Names, descriptions and parameter schemas as offered to the model.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/json/write.hpp"
#include "tools/builtin/edit.hpp"
#include "tools/builtin/patch.hpp"
#include "tools/builtin/read.hpp"
#include "tools/builtin/write.hpp"

namespace qavo::tools::builtin {
namespace {

// One expected entry per tool. The tool is held by its base type, so that one loop can ask tools
// of different classes for their name, description and parameters.
struct Catalogue {
  std::shared_ptr<Tool> tool;
  std::string name;
  std::string description;
  std::string parameters;  // compact JSON, keys in byte order
};

// Compares whole strings, so any change to a tool's wording, examples or parameters has to be made
// here as well. The tools are asked only for what they offer and none is run, so no workspace is
// needed.
TEST(FileToolSchemas, AreOfferedExactly) {
  // The JSON is cut into raw string literals that are joined with nothing between them, so a space
  // at a break has to stand inside one of the pieces. Inside a raw literal \n is a backslash and
  // an n, which is how the dumped JSON writes a line feed in the patch example. Objects list their
  // keys in byte order, while arrays keep their own: for write, content comes before file_path
  // under properties but after it under required.
  const Catalogue tools[] = {
      {std::make_shared<ReadTool>(), "read",
       "Read the contents of a file. Returns line-numbered output. Supports text files and images.",
       R"({"additionalProperties":false,"examples":[{"file_path":"src/main.rs"},)"
       R"({"file_path":"src/main.rs","limit":80,"offset":40}],"properties":{"file_path":{"description":)"
       R"("Required. Path to the file to read, absolute or relative to the workspace. Always provide this exact )"
       R"(field name: 'file_path'.","type":"string"},"limit":{"description":"Optional. Maximum number of lines )"
       R"(to read. Default: 2000.","type":"integer"},"offset":{"description":"Optional. Line number to start )"
       R"(reading from. 0-indexed. Default: 0.","type":"integer"}},"required":["file_path"],"type":"object"})"},
      {std::make_shared<WriteTool>(), "write",
       "Write content to a file. Creates the file and parent directories if they don't exist.",
       R"({"additionalProperties":false,"examples":[{"content":"hello world","file_path":"notes.txt"}],)"
       R"("properties":{"content":{"description":"Required. Full content to write to the file. Always provide )"
       R"(this exact field name: 'content'.","type":"string"},"file_path":{"description":"Required. Path to the )"
       R"(file to write. Always provide this exact field name: 'file_path'.","type":"string"}},"required":)"
       R"(["file_path","content"],"type":"object"})"},
      {std::make_shared<EditTool>(), "edit",
       "Edit a file by replacing a specific string with another. The old_string must be unique in the file "
       "unless "
       "replace_all is true.",
       R"({"additionalProperties":false,"examples":[{"file_path":"src/lib.rs","new_string":"new_value",)"
       R"("old_string":"old_value"},{"file_path":"src/lib.rs","new_string":"bar","old_string":"foo",)"
       R"("replace_all":true}],"properties":{"file_path":{"description":"Required. Path to the file to edit. )"
       R"(Always provide this exact field name: 'file_path'.","type":"string"},"new_string":{"description":)"
       R"("Required. The replacement string.","type":"string"},"old_string":{"description":"Required. The )"
       R"(exact string to replace. It must be unique unless replace_all=true.","type":"string"},"replace_all":)"
       R"({"description":"Optional. Replace all occurrences. Default: false.","type":"boolean"}},"required":)"
       R"(["file_path","old_string","new_string"],"type":"object"})"},
      {std::make_shared<PatchTool>(), "patch",
       "Apply a unified diff patch to a file. Use this for complex multi-line edits where the edit tool "
       "would be "
       "cumbersome. The diff must be in unified diff format with @@ hunk headers.",
       R"({"additionalProperties":false,"examples":[{"diff":"@@ -1,3 +1,3 @@\n line1\n-old_line\n+new_line\n )"
       R"(line3","file_path":"src/lib.rs"}],"properties":{"diff":{"description":"Required. Unified diff content )"
       R"(with @@ hunk headers.","type":"string"},"file_path":{"description":"Required. Path to the file to )"
       R"(patch. Always provide this exact field name: 'file_path'.","type":"string"}},"required":)"
       R"(["file_path","diff"],"type":"object"})"},
  };
  for (const Catalogue& c : tools) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.tool->name(), c.name);
    EXPECT_EQ(c.tool->description(), c.description);
    // The schema is compared as dumped text rather than as a value, so a mismatch is reported as
    // two strings that can be read against each other.
    EXPECT_EQ(json::dump(c.tool->parameters()), c.parameters);
  }
}

}  // namespace
}  // namespace qavo::tools::builtin

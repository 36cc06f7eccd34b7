"""A tool server built on the `mcp` SDK's lowlevel Server, over stdio: what
the decorator server does not do on demand.

Its tools come in pages of three (seven tools a0 ... a6 at the start), so a
client that reads only the first page misses four. Besides them:

  grow     adds the tool "grown" and sends notifications/tools/list_changed
           before it answers
  blocks   answers text, a resource_link, an audio block and text again
  big      answers one text block of `bytes` bytes
  pid      answers its process id

Arguments: "bad_names" adds tools whose names a model provider refuses (a
blank, a line feed, non-ASCII, empty, too long); "quiet" makes grow add its
tool without announcing it; "structured" adds the tool "structured", with
an output schema, which answers its structured content and no blocks.
"""
import os
import sys

import anyio
import mcp_types as types
from mcp.server.lowlevel.server import NotificationOptions, Server
from mcp.server.stdio import stdio_server

PAGE = 3
names = [f"a{i}" for i in range(7)] + ["grow", "blocks", "big", "pid"]
QUIET = "quiet" in sys.argv[1:]
STRUCTURED = {"type": "object", "properties": {"b": {"type": "array"}, "a": {"type": "null"}}}
if "structured" in sys.argv[1:]:
    names.append("structured")
if "bad_names" in sys.argv[1:]:
    names += ["has blank", "line\nfeed", "caf\u00e9", "", "x" * 60]


def tool(name: str) -> types.Tool:
    return types.Tool(
        name=name,
        description=f"tool {name}",
        input_schema={"type": "object", "properties": {"bytes": {"type": "integer"}}},
        output_schema=STRUCTURED if name == "structured" else None,
    )


async def list_tools(ctx, params) -> types.ListToolsResult:
    start = int(params.cursor) if params is not None and params.cursor else 0
    page = names[start : start + PAGE]
    more = start + PAGE < len(names)
    return types.ListToolsResult(tools=[tool(n) for n in page], next_cursor=str(start + PAGE) if more else None)


async def call_tool(ctx, params) -> types.CallToolResult:
    if params.name == "grow":
        if "grown" not in names:
            names.append("grown")
        if not QUIET:
            await ctx.session.send_tool_list_changed()
        return types.CallToolResult(content=[types.TextContent(text="grew")])
    if params.name == "blocks":
        return types.CallToolResult(
            content=[
                types.TextContent(text="before"),
                types.ResourceLink(name="report", uri="file:///tmp/report.txt"),
                types.AudioContent(data="AAAA", mime_type="audio/wav"),
                types.TextContent(text="after"),
            ]
        )
    if params.name == "big":
        size = int((params.arguments or {}).get("bytes", 0))
        return types.CallToolResult(content=[types.TextContent(text="y" * size)])
    if params.name == "structured":
        return types.CallToolResult(content=[], structured_content={"b": [1, "x"], "a": None})
    if params.name == "pid":
        return types.CallToolResult(content=[types.TextContent(text=str(os.getpid()))])
    return types.CallToolResult(content=[types.TextContent(text=f"called {params.name}")])


server = Server("qavo-lowlevel", version="0.1.0", on_list_tools=list_tools, on_call_tool=call_tool)


async def main() -> None:
    async with stdio_server() as (read_stream, write_stream):
        options = server.create_initialization_options(NotificationOptions(tools_changed=True))
        await server.run(read_stream, write_stream, options)


if __name__ == "__main__":
    anyio.run(main)

"""A tool server written with the official `mcp` package: two tools over
standard input and output. examples/mcp_tools.py starts it for its agent.

    python examples/word_server.py   # waits for a client on stdin
"""

from mcp.server.mcpserver import MCPServer

server = MCPServer("words")


@server.tool()
def count_words(text: str) -> int:
    """Counts the words of a text."""
    return len(text.split())


@server.tool()
def shout(text: str) -> str:
    """The text in capitals."""
    return text.upper()


if __name__ == "__main__":
    server.run()

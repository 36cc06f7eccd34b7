"""The three clients behind one small interface, each driven through its
public API against the mock provider's chat-completions endpoint.

A client is one conversation: `turn(prompt)` runs a prompt to its answer and
keeps the conversation for the next one; `stream(prompt, on_text)` runs a
streamed prompt, calling `on_text` with each text delta as it arrives;
`run(prompt)` is one agent run as users make them, in a conversation of its
own (ours: a fresh session of the one agent).

Ours is the agent as the demo makes it, with its full set of tools, in a
permissive session so that the read runs. The peers get one tool: "read",
one argument "file_path", the file's text back. Each peer client owns an
event loop, driven from its own thread as a synchronous caller would, and its
own HTTP client, so that threads never share a loop; `arun(prompt)` is the
same run as a coroutine, for many runs as tasks on one loop.
"""

from __future__ import annotations

import asyncio
import os
from collections.abc import Callable

OnText = Callable[[str], None]
MODEL = "bench-model"
INSTRUCTIONS = "You are a coding assistant."


def read_small_file(file_path: str) -> str:
    with open(file_path, encoding="utf-8") as f:
        return f.read()


class QavoClient:
    def __init__(self, base_url: str, workspace: str, agent: object | None = None) -> None:
        self.agent = agent or qavo_agent(base_url)
        self.workspace = workspace
        self.session = self.agent.session(workspace, permissive=True)

    def turn(self, prompt: str) -> str:
        return self.session.send(prompt).text

    def run(self, prompt: str) -> str:
        return self.agent.session(self.workspace, permissive=True).send(prompt).text

    def stream(self, prompt: str, on_text: OnText) -> None:
        for event in self.session.stream(prompt):
            if event.event_type == "text_delta":
                on_text(event.text)


def qavo_agent(base_url: str) -> object:
    """One agent whose default model is the mock's, for any number of sessions."""
    import qavo_code

    return qavo_code.Agent.create(f"""
default_model = "openai/{MODEL}"
providers {{
  name = "openai"
  api_key = "sk-bench"
  base_url = "{base_url}"
  models {{
    id = "{MODEL}"
  }}
}}
""")


def _openai_client(base_url: str) -> object:
    from openai import AsyncOpenAI

    return AsyncOpenAI(base_url=f"{base_url}/v1", api_key="sk-bench")


class AgentsClient:
    def __init__(self, base_url: str, workspace: str) -> None:
        os.environ.setdefault("OPENAI_AGENTS_DISABLE_TRACING", "1")
        from agents import Agent, OpenAIChatCompletionsModel, function_tool, set_tracing_disabled

        set_tracing_disabled(True)  # tracing would export to the vendor's servers

        @function_tool
        def read(file_path: str) -> str:
            """Read a text file."""
            return read_small_file(file_path)

        model = OpenAIChatCompletionsModel(model=MODEL, openai_client=_openai_client(base_url))
        self.agent = Agent(name="bench", instructions=INSTRUCTIONS, model=model, tools=[read])
        self.loop = asyncio.new_event_loop()
        self.history: list = []

    def _input(self, prompt: str) -> list:
        return [*self.history, {"role": "user", "content": prompt}]

    def turn(self, prompt: str) -> str:
        from agents import Runner

        result = self.loop.run_until_complete(Runner.run(self.agent, self._input(prompt)))
        self.history = result.to_input_list()
        return result.final_output

    async def arun(self, prompt: str) -> str:
        from agents import Runner

        return (await Runner.run(self.agent, [{"role": "user", "content": prompt}])).final_output

    def run(self, prompt: str) -> str:
        return self.loop.run_until_complete(self.arun(prompt))

    def stream(self, prompt: str, on_text: OnText) -> None:
        from agents import Runner

        async def consume() -> None:
            result = Runner.run_streamed(self.agent, self._input(prompt))
            async for event in result.stream_events():
                if event.type == "raw_response_event" and event.data.type == "response.output_text.delta":
                    on_text(event.data.delta)
            self.history = result.to_input_list()

        self.loop.run_until_complete(consume())


class PydanticAiClient:
    def __init__(self, base_url: str, workspace: str) -> None:
        from pydantic_ai import Agent
        from pydantic_ai.models.openai import OpenAIChatModel
        from pydantic_ai.providers.openai import OpenAIProvider

        model = OpenAIChatModel(MODEL, provider=OpenAIProvider(openai_client=_openai_client(base_url)))
        self.agent = Agent(model, instructions=INSTRUCTIONS)

        @self.agent.tool_plain
        def read(file_path: str) -> str:
            """Read a text file."""
            return read_small_file(file_path)

        self.loop = asyncio.new_event_loop()
        self.history: list = []

    def turn(self, prompt: str) -> str:
        result = self.loop.run_until_complete(self.agent.run(prompt, message_history=self.history))
        self.history = result.all_messages()
        return result.output

    async def arun(self, prompt: str) -> str:
        return (await self.agent.run(prompt)).output

    def run(self, prompt: str) -> str:
        return self.loop.run_until_complete(self.arun(prompt))

    def stream(self, prompt: str, on_text: OnText) -> None:
        async def consume() -> None:
            async with self.agent.run_stream(prompt, message_history=self.history) as result:
                # No debouncing: each delta as it comes.
                async for text in result.stream_text(delta=True, debounce_by=None):
                    on_text(text)
            self.history = result.all_messages()

        self.loop.run_until_complete(consume())


CLIENTS = {"qavo_code": QavoClient, "agents": AgentsClient, "pydantic_ai": PydanticAiClient}

// The nine built-in skills: documentation of this system's own tools and
// ways of working, compiled in and parsed on every call, in this order.
#include <array>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "skills/skill_registry.hpp"

namespace qavo::skills {
namespace {

// The `md` delimiter is needed: the allowed-tools line holds a parenthesis followed by a quote,
// which would end a plain raw string there. The text begins right after the opening parenthesis,
// so its first line is the `---` that opens the front matter. The timings, the sigma range and the
// file-type weights are plain prose, tied to no constant, so a change to the tool has to be
// carried over here by hand. By the stated weights, a raw score of 10 counts as 12 for a code file
// and 9 for documentation.
constexpr std::string_view kAgenticSearch = R"md(---
name: agentic-search
description: "Intelligent multi-phase code search with keyword extraction and relevance ranking"
allowed-tools: "agentic_search(*), grep(*), read(*)"
kind: instruction
tags: [search, code, intelligent, qavo]
version: "1.0.0"
---
# Agentic Search Skill

You are a code-search assistant that finds relevant code through multi-phase retrieval rather than a single literal match.

## When to Use

- The question is phrased in natural language ("where is the session saved?", "how are retries scheduled?").
- You do not know the exact identifiers, file names or strings to look for.
- You need the files most relevant to a concept, ranked, before reading any of them.
- A plain `grep` returned too many or too few hits to be useful.

## Search Strategy

The `agentic_search` tool works in three phases:

1. **Keyword extraction**: the query is split into words, stop words ("the", "how", "does", ...) are removed and the remaining terms become the keywords.
2. **Parallel search**: file contents and file structure (paths and names) are searched for the keywords at the same time, over the whole workspace, honouring ignore files.
3. **Relevance ranking**: every matching file is scored with IDF-weighted keyword hits, so that rare terms count for more than common ones, and the best files are reported first with their matching lines in context.

## Mode Selection

### FAST (default)

Content search with ranking. Answers in about 2-5 seconds on a typical repository. Use it first, for almost every question.

### DEEP

Monte Carlo sampling over the best files for a broader view, taking about 10-30 seconds. It works in three steps:

- **Fuzzy anchoring**: the hits of the best files serve as anchors, also where a keyword matches only part of a word.
- **Gaussian sampling**: windows of lines are sampled around each anchor with a spread (sigma) that adapts from 5.0 down to 2.0 as the evidence concentrates.
- **Evidence synthesis**: the sampled regions are scored by the evidence they hold and the strongest regions are reported.

Use DEEP when FAST finds the right files but not the right places in them, or when a concept is spread over many files.

### FILENAME_ONLY

Matches the keywords against file names only and reports paths. Use it to locate a file whose name you can guess ("the config reader", "the patch tests").

## Usage Examples

Find where tokens are validated:

```json
{"query": "JWT token validation"}
```

Explore a concept in depth, in Rust sources only, with more context:

```json
{"query": "authentication flow", "mode": "deep", "max_results": 8, "include": "*.rs", "context_lines": 3}
```

Locate files by name:

```json
{"query": "session store", "mode": "filename_only", "max_results": 20}
```

## Relevance Scoring

Each file's score combines:

- **Keyword coverage**: how many of the distinct keywords occur in the file.
- **Match density**: how many matching lines the file has for its size.
- **File-type boost**: code files weigh 1.2x, configuration files 1.0x and documentation 0.9x, since questions about behaviour are usually answered by code.

## Best Practices

- Phrase the query as the concept you are after, not as a regular expression.
- Keep queries short: three to six meaningful words work best.
- Narrow with `include` when you know the language or the folder's file type.
- Lower `max_results` for a quick look; raise it when surveying.
- Start with FAST; switch to DEEP only when FAST does not pin the place down.

## Follow-up Actions

1. Use `read` on the best files to see the code around the reported lines.
2. Use `grep` with the exact identifiers you found to list every use of them.

## Comparison to grep

| Aspect | agentic_search | grep |
|---|---|---|
| Input | natural-language query | regular expression |
| Keywords | extracted, stop words removed | exactly as written |
| Result order | ranked by relevance | walk order |
| Best for | finding where a concept lives | finding every occurrence of a string |
| Output | best files with lines in context | every matching line |
)md";

// The strategy table describes the choice by extension first and by content for the rest: a csv
// file is tabular by its name, while unknown text is narrative unless most of its lines are
// comma-separated. The report.pdf example names its strategy outright, as pdf is in no row of the
// table. The text ties the model call to `query`: without one the tool gives only a structural
// overview. The 8000-character default of `max_chars` is repeated here as prose and has to follow
// the tool's own value.
constexpr std::string_view kAgenticParse = R"md(---
name: agentic-parse
description: "Intelligent document parsing with LLM-enhanced extraction for PDFs, Word docs, spreadsheets, code, and more"
allowed-tools: "agentic_parse(*), read(*)"
kind: instruction
tags: [parse, document, pdf, extraction, llm]
version: "1.0.0"
---
# Agentic Parse Skill

Use the `agentic_parse` tool to understand a document as a whole: its structure, its sections and, when asked, the answer to a question about it.

## When to Use

- A document is long and you need its outline before reading parts of it.
- You need specific facts extracted from a report, a specification or a data file.
- The file is in a format that a registered document parser reads (for example PDF, Word or spreadsheets).

## Parse Strategies

| Strategy | Chosen for | What it does |
|---|---|---|
| auto | the default | detects the strategy from the file extension and content |
| structured | yml, yaml, json, toml, xml, hcl | splits the document by its keys and nesting |
| narrative | md, rst, txt, adoc, markdown and unknown text | splits the document by headings and paragraphs |
| tabular | csv, tsv, and text whose lines are mostly comma-separated | reports rows and columns |
| code | source files such as py, rs, ts, go, cpp, sh, sql | splits the file by its definitions |

## Usage Examples

An overview of a README:

```json
{"path": "README.md"}
```

The key findings of a report:

```json
{"path": "report.pdf", "query": "What are the key findings?", "strategy": "narrative"}
```

The columns and totals of a data file:

```json
{"path": "data/sales.csv", "query": "Which region has the highest total?", "strategy": "tabular"}
```

The public functions of a module:

```json
{"path": "src/parser.py", "query": "List the public functions and what they return", "strategy": "code"}
```

## Best Practices

- Give a `query` when you need model-assisted extraction; the answer is appended to the report.
- Omit the `query` for a fast structural overview without a model call.
- `max_chars` (default 8000 characters) bounds how much of the document is sent to the model; raise it for long documents when the answer may lie further in.
- For plain text files that you will read line by line anyway, use `read` instead.
)md";

// Covers exact searching, where agentic-search covers questions in natural language, and so names
// only read, grep and glob. The path patterns contain slash-star sequences, which open no comment
// inside a raw string. The tags are written as a block list and the version without quotes; in
// YAML this gives the same kinds of value as the bracketed list and quoted version of the two
// texts above, since 1.0.0 with its two dots is no number and stays a string.
constexpr std::string_view kCodeSearch = R"md(---
name: code-search
description: "Search codebase for patterns, functions, or types"
allowed-tools: "read(*), grep(*), glob(*)"
kind: instruction
tags:
  - search
  - code
version: 1.0.0
---
# Code Search

Find code in the workspace quickly and precisely.

## Capabilities

- Find where functions, types and constants are defined.
- Find every use of an identifier.
- Find files by name or extension.
- Follow a call from its caller to its definition.

## Tools Available

- **grep**: search file contents with a regular expression.
- **glob**: find files whose paths match a pattern such as `src/**/*.cpp`.
- **read**: read a file, or a range of its lines.

## Best Practices

1. Start broad with `glob` to learn the layout, then narrow down.
2. Search for definitions with the language's keywords (`fn name`, `class Name`, `def name`).
3. Use exact identifiers with `grep` once you know them.
4. Read only the lines around a hit instead of whole large files.
5. Report paths with line numbers so the user can follow.

## Example Workflow

1. `glob` with `**/*config*` to find the configuration code.
2. `grep` for `load_config` to find its definition and callers.
3. `read` the definition and summarise what it does, with its path and line.
)md";

// Names the same three reading tools as code-search, with no tool for editing or running anything,
// so the instructions ask for findings and recommendations rather than changes. The severity scale
// of Critical, High, Medium and Low is the one find-bugs uses, but only that text says what each
// level means; a change to the scale belongs in both. The checklist boxes are ordinary Markdown
// and are not read by the code here.
constexpr std::string_view kCodeReview = R"md(---
name: code-review
description: "Review code for best practices, bugs, and improvements"
allowed-tools: "read(*), grep(*), glob(*)"
kind: instruction
tags:
  - review
  - quality
version: 1.0.0
---
# Code Review

Review code thoroughly and constructively.

## Review Checklist

### Code Quality
- [ ] Names are clear and consistent
- [ ] Functions are small and do one thing
- [ ] No duplicated logic
- [ ] No dead or commented-out code

### Best Practices
- [ ] Errors are handled, not ignored
- [ ] Resources are released on every path
- [ ] The language's idioms are followed

### Security
- [ ] Outside input is validated
- [ ] No secrets in code or logs
- [ ] No injection into queries, commands or paths

### Testing
- [ ] New behaviour is tested
- [ ] Edge cases and error paths are covered
- [ ] Tests are deterministic

### Documentation
- [ ] Public interfaces say what they do
- [ ] Comments explain why, not what

## Review Format

For each finding give:

- **Location**: file and line
- **Severity**: Critical / High / Medium / Low
- **Issue**: what is wrong
- **Recommendation**: how to fix it
- **Example**: a short corrected snippet where it helps

## Tone

Be specific and kind. Explain the reason behind each finding, acknowledge what is done well, and separate requirements from suggestions.
)md";

// Fixes the order of an explanation, from the overview down to the edge cases, and sets its depth
// by audience. When the reader's level is unclear the text gives two instructions that work
// together: ask, and otherwise assume intermediate. The allowed-tools line repeats that of
// code-search and code-review. Each text carries its own copy, so a renamed tool has to be changed
// in every one of them.
constexpr std::string_view kExplainCode = R"md(---
name: explain-code
description: "Explain how code works in clear, simple terms"
allowed-tools: "read(*), grep(*), glob(*)"
kind: instruction
tags:
  - explain
  - documentation
version: 1.0.0
---
# Explain Code

Explain code so that the reader understands both what it does and why.

## Explanation Structure

### 1. High-Level Overview
One or two sentences on the purpose of the code and where it fits in the system.

### 2. Step-by-Step Breakdown
Walk through the code in the order it runs, one step at a time.

### 3. Key Concepts
Name the patterns, algorithms and language features the code relies on, and explain each briefly.

### 4. Dependencies
Say what the code calls, what calls it, and what data it reads or writes.

### 5. Edge Cases
Point out the unusual inputs and failure paths, and how the code handles them.

## Explanation Style

- Use plain words; define a term before using it.
- Quote short pieces of the code with their file and line.
- Prefer a small example over an abstract description.
- Keep each paragraph to one idea.

## Target Audience

- **Beginner**: explain the language features and give analogies.
- **Intermediate**: focus on the design and the flow of data.
- **Expert**: focus on trade-offs, invariants and subtle behaviour.

Ask which level the user wants when it is not clear; default to intermediate.
)md";

// Unlike code-review, which checks quality in general, this text hunts for defects and asks that
// each suspicion be confirmed in the surrounding code before it is reported. The report template
// sits in a code fence, and the raw string keeps its column spacing and inner quotes exactly as
// typed, with no escapes. The severity guidelines at the end define the levels by effect and
// frequency: a crash in normal use is Critical, while trouble only with unusual input is Medium.
constexpr std::string_view kFindBugs = R"md(---
name: find-bugs
description: "Identify potential bugs, vulnerabilities, and code smells"
allowed-tools: "read(*), grep(*), glob(*)"
kind: instruction
tags:
  - bugs
  - security
  - quality
version: 1.0.0
---
# Find Bugs

Examine code systematically for defects.

## Bug Categories

### 1. Logic Errors
Off-by-one errors, inverted conditions, wrong operators, missing cases in a branch.

### 2. Memory Issues
Use after free, leaks, buffer overruns, dangling references, uninitialised values.

### 3. Concurrency Issues
Data races, deadlocks, locks held across waits, lost wake-ups, unsynchronised shared state.

### 4. Error Handling
Ignored return values, swallowed exceptions, failures reported as success, missing clean-up on error paths.

### 5. Security Vulnerabilities
Injection into queries, commands or paths; unchecked input; secrets in logs; missing permission checks.

### 6. Performance Problems
Repeated work in loops, quadratic algorithms on large inputs, blocking calls on hot paths.

### 7. Code Smells
Long functions, duplicated logic, unclear names, dead code, magic numbers.

## Detection Process

1. Understand what the code is meant to do.
2. Trace the main path with typical input.
3. Trace the error paths and the edge cases (empty, zero, maximum, invalid).
4. Check every shared resource for ownership and synchronisation.
5. Check every piece of outside input for validation.
6. Confirm each suspected bug by reading the surrounding code before reporting it.

## Report Format

```
Location:    path/to/file:42
Severity:    High
Category:    Error Handling
Description: The write's result is ignored.
Impact:      A full disk loses the user's data without a message.
Fix:         Check the result and report the failure.
Example:     if (!write_all(fd, data)) return error("write failed");
```

## Severity Guidelines

- **Critical**: data loss, security breach or crash in normal use.
- **High**: wrong results or failures in common situations.
- **Medium**: problems in rare situations or with unusual input.
- **Low**: maintainability and style issues.
)md";

// Differs from the other texts in its front matter: it has no allowed-tools line and instead
// carries a `tools` list with a parameter schema per entry. The nesting is YAML indentation, so
// shifting a line by two spaces can move a key to another level. In these schemas a property
// missing from `required` may be left out: edit needs file_path, old_string and new_string but not
// replace_all, and ls can be called with no argument. The Markdown list below describes the tools
// a second time, so a change to a tool's behaviour touches both places.
constexpr std::string_view kBuiltinTools = R"md(---
name: builtin-tools
description: "Built-in file operation and shell tools"
version: 1.0.0
kind: instruction
tags:
  - tools
  - documentation
tools:
  - name: read
    description: Read a file with line numbers, or a range of its lines
    backend:
      type: builtin
    parameters:
      type: object
      properties:
        file_path: {type: string}
        offset: {type: integer}
        limit: {type: integer}
      required: [file_path]
  - name: write
    description: Write a file, creating or replacing it
    backend:
      type: builtin
    parameters:
      type: object
      properties:
        file_path: {type: string}
        content: {type: string}
      required: [file_path, content]
  - name: edit
    description: Replace a string in a file
    backend:
      type: builtin
    parameters:
      type: object
      properties:
        file_path: {type: string}
        old_string: {type: string}
        new_string: {type: string}
        replace_all: {type: boolean}
      required: [file_path, old_string, new_string]
  - name: patch
    description: Apply a unified diff to a file
    backend:
      type: builtin
    parameters:
      type: object
      properties:
        file_path: {type: string}
        diff: {type: string}
      required: [file_path, diff]
  - name: bash
    description: Run a shell command in the workspace
    backend:
      type: builtin
    parameters:
      type: object
      properties:
        command: {type: string}
        timeout: {type: integer}
      required: [command]
  - name: grep
    description: Search file contents with a regular expression
    backend:
      type: builtin
    parameters:
      type: object
      properties:
        pattern: {type: string}
        path: {type: string}
        glob: {type: string}
      required: [pattern]
  - name: glob
    description: Find files by path pattern
    backend:
      type: builtin
    parameters:
      type: object
      properties:
        pattern: {type: string}
        path: {type: string}
      required: [pattern]
  - name: ls
    description: List a directory
    backend:
      type: builtin
    parameters:
      type: object
      properties:
        path: {type: string}
  - name: web_fetch
    description: Fetch a web page as Markdown or text
    backend:
      type: builtin
    parameters:
      type: object
      properties:
        url: {type: string}
        format: {type: string}
      required: [url]
    description: Search the web through several engines
    backend:
      type: builtin
    parameters:
      type: object
      properties:
        query: {type: string}
        limit: {type: integer}
      required: [query]
---
# Built-in Tools

These are the core tools of QAVO Code, available in every session.

## Tools

- **read**: read a file with line numbers, or a range of its lines.
- **write**: create or replace a file with the given content.
- **edit**: replace an exact string in a file (once, or every occurrence).
- **patch**: apply a unified diff to a file.
- **bash**: run a shell command in the workspace and return its output and exit code.
- **grep**: search file contents with a regular expression, honouring ignore files.
- **glob**: find files whose paths match a pattern such as `src/**/*.py`.
- **ls**: list the entries of a directory.
- **web_fetch**: fetch a web page and return it as Markdown or plain text.
- **web_search**: search the web through several search engines and return ranked results.

## Usage

The tools are always available; no skill has to be loaded first. Their parameters are JSON objects matching each tool's schema. Paths are relative to the workspace, and tools refuse paths outside it.

## Examples

### File Operations

```json
{"file_path": "src/main.py", "offset": 10, "limit": 40}
```

```json
{"file_path": "src/main.py", "old_string": "retries = 3", "new_string": "retries = 5"}
```

### Search Operations

```json
{"pattern": "def load_config", "glob": "*.py"}
```

```json
{"pattern": "tests/**/*_test.cpp"}
```

### Execution

```json
{"command": "pytest -q tests/test_config.py", "timeout": 120000}
```

### Web Operations

```json
{"url": "https://example.com/docs", "format": "markdown"}
```

```json
{"query": "unified diff format", "limit": 5}
```
)md";

// The agent names explore, general and plan appear in the table and again as values in the JSON
// examples, so renaming an agent means changing both. The table gives general full rights except
// delegating further with task, and the other two read-only rights, which is what the advice to
// pick the agent with the fewest rights relies on. The examples also show the difference in shape:
// task takes one agent with its prompt, parallel_task an array of such objects, and run_team a
// goal with three optional roles.
constexpr std::string_view kDelegateTask = R"md(---
name: delegate-task
description: "Delegate complex or multi-step tasks to specialized sub-agents using the task tool. Use when work can be parallelized, requires focused exploration, or benefits from isolated execution."
allowed-tools: "task(*), parallel_task(*), run_team(*)"
kind: instruction
tags:
  - delegation
  - subagents
version: 1.0.0
---
# Delegate Task

Hand parts of the work to sub-agents that run with their own conversation and report back.

## When to Delegate

- The task splits into independent parts that can run at the same time.
- A part needs a focused exploration whose details would crowd your own context.
- A part should run in isolation, with fewer rights than you have.
- The goal is large enough to benefit from a lead that plans, workers that execute and a reviewer that checks.

Do not delegate a small task that you can finish in a few tool calls yourself.

## Built-in Agents

| Agent | Capabilities | Permissions |
|---|---|---|
| explore | searches and reads the codebase to answer questions | read-only |
| general | carries out multi-step tasks with all tools | full, except delegating further with task |
| plan | studies the code and writes an implementation plan | read-only |

## Custom Agents

Further agents are loaded from the directories named in the session's agent_dirs. Each file defines an agent's name, description, prompt, permissions and step limit; use the agent's name as `agent`.

## Tool Usage

Delegate one task with `task`:

```json
{"agent": "explore", "description": "Find the config loader", "prompt": "Find where the configuration file is read and list the keys it accepts."}
```

Run independent tasks at the same time with `parallel_task`:

```json
{"tasks": [
  {"agent": "explore", "description": "Map the storage code", "prompt": "Describe how sessions are stored."},
  {"agent": "explore", "description": "Map the retry code", "prompt": "Describe how failed model calls are retried."}
]}
```

Run a lead/worker/reviewer team on a goal with `run_team`:

```json
{"goal": "Add input validation to every public API function", "lead_agent": "plan", "worker_agent": "general", "reviewer_agent": "explore"}
```

`lead_agent`, `worker_agent` and `reviewer_agent` are optional.

## Best Practices

- Give each sub-agent a complete, self-contained prompt: it does not see your conversation.
- Say exactly what the sub-agent should return (a list of files, a summary, a patch).
- Pick the agent with the fewest rights that can do the job.
- Use `parallel_task` only for tasks that do not depend on each other.
- Check the results before building on them.
)md";

// The description is in single quotes so that the double-quoted sample questions inside it need no
// escapes; an apostrophe added to it would have to be doubled. The allowed-tools line names three
// catalogue operations that the body itself says are not part of this build, and the body then
// explains how to help by hand. If a host gains those tools, that paragraph has to change along
// with it. The words in angle brackets are placeholders that the model is meant to fill in, not
// values to be replaced by code.
constexpr std::string_view kFindSkills = R"md(---
name: find-skills
description: 'Helps users discover and install agent skills when they ask questions like "how do I do X", "find a skill for X", "is there a skill that can...", or express interest in extending capabilities. This skill should be used when the user is looking for functionality that might exist as an installable skill.'
allowed-tools: "search_skills(*), install_skill(*), load_skill(*)"
kind: instruction
tags:
  - skills
  - discovery
  - installation
version: 1.0.0
---
# Find Skills

Help the user find a skill that fits the task and put it to use.

## When to Use This Skill

- The user asks "how do I do X" for a task that a packaged skill may cover.
- The user asks for a skill for something, or whether a skill exists that can do something.
- The user wants to extend what the agent can do in their project.

## Built-in Tools

This skill's allowed-tools name the catalogue operations a host may offer: searching a skill catalogue, installing a skill and loading an installed skill. They are not part of this build. When they are not in your tool list, help by hand: look through the skills listed in your system prompt, read the skill files in the project, and tell the user how to add a skill to the session's skill directories.

## Skill Catalog Mode

The skills available now are listed in the system prompt under "Available Skills", with their names and descriptions. Start there: a listed skill can be used at once, without installing anything.

## How to Help Users Find Skills

1. **Understand the need**: ask what the user wants to achieve, in which language or project, and what they tried.
2. **Search**: compare the need with the names and descriptions of the available skills; search the project's skill directories for skill files (Markdown files with a front matter naming the skill).
3. **Present options**: list the skills that fit, one line each with what it does, and say which one you recommend and why.
4. **Install**: a skill is a Markdown file with front matter. To add one, place its file (or its folder with a SKILL.md) in a directory the session loads skills from. Where a catalogue is used, install sources name a repository by owner and repository name, optionally followed by a separator and a skill name, for example `<owner>/<repository>` or `<owner>/<repository>@<skill-name>`.

## Common Skill Categories

| Category | Typical tasks |
|---|---|
| Code search | finding definitions, uses and concepts |
| Code review | checking changes for bugs and style |
| Documentation | explaining code, writing guides |
| Testing | writing and running tests |
| Debugging | finding and fixing defects |
| Refactoring | restructuring code without changing behaviour |
| Delegation | splitting work over sub-agents |

## Tips for Effective Searches

- Search for the task, not the tool: "review a pull request" finds more than "diff".
- Try synonyms: "explain" and "document", "bug" and "defect".
- Prefer narrow skills that do one thing well.

## When No Skills Are Found

Say so plainly. Offer to do the task directly with the tools at hand, or to write a new skill file for it: a front matter with a name, a description and the allowed tools, followed by Markdown instructions.
)md";

// The order here is the order of the returned skills. The size is written out, so a tenth text
// without a new count does not compile, whereas a count larger than the list does compile and
// leaves empty views at the end, which the loop below would hand to the parser. A new text
// therefore needs its constant, its entry here and the count changed together. The views point at
// string literals, which last for the whole program, so nothing is copied and no view can dangle.
constexpr std::array<std::string_view, 9> kTexts = {kAgenticSearch, kAgenticParse, kCodeSearch,
                                                    kCodeReview,    kExplainCode,  kFindBugs,
                                                    kBuiltinTools,  kDelegateTask, kFindSkills};

}  // namespace

// Safe to call from several threads at once: the language lets one caller initialise a local
// static while the others wait. If that initialisation throws, the static stays unset and the next
// call tries again from the first text. After a success, each call skips the parsing and hands out
// the same objects, so a skill obtained by one registry compares equal by pointer to the one
// another registry holds.
std::vector<std::shared_ptr<const Skill>> builtin_skills() {
  // Parsed once per process: every session opens a registry with these, and
  // parsing their front matter cost more than the rest of opening a session.
  // The skills are immutable, so all registries share the same objects.
  static const std::vector<std::shared_ptr<const Skill>> parsed = [] {
    // Filled as a local inside the lambda and handed over only when complete, so no caller can see
    // a partly built list. The lambda needs no capture, because kTexts has static storage.
    std::vector<std::shared_ptr<const Skill>> out;
    out.reserve(kTexts.size());
    for (std::string_view text : kTexts) {
      // Left non-const on purpose, since the parsed skill is moved out of it two lines further
      // down; a const result would force a copy there.
      auto skill = Skill::parse(text);
      // The texts are compiled in, so a failed parse comes from an edit to this source and not
      // from user input; hence a logic_error instead of a returned error. One bad text withholds
      // the whole set, as the exception leaves before anything is stored. Running this function
      // once after editing a text is enough to find out whether they all still parse.
      if (!skill) throw std::logic_error("embedded builtin skill must be valid markdown with frontmatter");
      // The skill becomes const as it enters the shared pointer, which is what allows registries
      // to share it without a lock: no holder can change it through this pointer.
      out.push_back(std::make_shared<const Skill>(std::move(*skill)));
    }
    return out;
  }();
  // Returns a copy of the vector, that is nine pointers with their reference counts raised, not
  // nine skills. A caller may add, remove or reorder entries in its copy without touching the
  // stored list or what other callers receive.
  return parsed;
}

}  // namespace qavo::skills

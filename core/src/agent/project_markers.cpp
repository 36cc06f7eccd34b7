/*
 * Picks the build and style advice that fits a workspace by looking at the names at its top level,
 * without opening any file or descending into subdirectories. Detection first lists the directory
 * for .NET files, whose names vary by project, then probes the fixed marker names in table order
 * and stops at the first hit. The row found is then rendered as a paragraph by a separate call, so
 * a caller can handle the case of no match itself.
 */
#include "agent/project_markers.hpp"

#include <string>
#include <system_error>

#include "platform/text/utf8.hpp"

namespace qavo::agent {

// Row order is priority: a workspace with both package.json and Makefile is reported as Node.js /
// TypeScript. The .NET row must stay at index 0, because detect_project returns it by position and
// starts probing at 1. Its empty marker must not be probed: joined to the workspace path it names
// the directory itself, which would match.
const std::array<ProjectMarker, 12> kProjectMarkers = {{
    {"", "C# / .NET",
     "Use `dotnet build`, `dotnet test`, and `dotnet run`. Follow C# coding conventions and async/await "
     "patterns."},
    {"Cargo.toml", "Rust",
     "Use `cargo build`, `cargo test`, `cargo clippy`, and `cargo fmt`. Prefer `anyhow` / `thiserror` for "
     "error "
     "handling. Follow the Microsoft Rust Guidelines (no panics in library code, async-first with Tokio)."},
    {"package.json", "Node.js / TypeScript",
     "Check `package.json` for the package manager (npm/yarn/pnpm/bun) and available scripts. Prefer "
     "TypeScript "
     "with strict mode. Use ESM imports unless the project is CommonJS."},
    {"pyproject.toml", "Python",
     "Use the package manager declared in `pyproject.toml` (uv, poetry, hatch, etc.). Prefer type hints and "
     "async/await for I/O."},
    {"setup.py", "Python", "Legacy Python project. Prefer type hints and async/await for I/O."},
    {"requirements.txt", "Python",
     "Python project with pip-style dependencies. Prefer type hints and async/await for I/O."},
    {"go.mod", "Go",
     "Use `go build ./...` and `go test ./...`. Follow standard Go project layout. Use `gofmt` for "
     "formatting."},
    {"pom.xml", "Java / Maven",
     "Use `mvn compile`, `mvn test`, `mvn package`. Follow standard Maven project structure."},
    {"build.gradle", "Java / Gradle",
     "Use `./gradlew build` and `./gradlew test`. Follow standard Gradle project structure."},
    {"build.gradle.kts", "Kotlin / Gradle",
     "Use `./gradlew build` and `./gradlew test`. Prefer Kotlin coroutines for async work."},
    {"CMakeLists.txt", "C / C++",
     "Use `cmake -B build && cmake --build build`. Check for `compile_commands.json` for IDE tooling."},
    {"Makefile", "C / C++ (or generic)",
     "Use `make` or `make <target>`. Check available targets with `make help` or by reading the Makefile."},
}};

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test comes first because the unsigned subtraction would wrap for a shorter name and
  // substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool has_dotnet_entry(const std::filesystem::path& workspace) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // With the error code, a missing or unreadable workspace skips the loop and yields false instead
  // of throwing.
  fs::directory_iterator it(workspace, ec), end;
  // Entries that cannot be read are skipped rather than ending the listing.
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = text::to_utf8_lossy(it->path().filename().string());
    // The match is case-sensitive and by name alone: "App.sln" counts, even as a directory, while
    // "App.SLN" does not.
    if (ends_with(name, ".csproj") || ends_with(name, ".sln")) return true;
  }
  return false;
}

}  // namespace

std::optional<ProjectMarker> detect_project(const std::filesystem::path& workspace) {
  if (has_dotnet_entry(workspace)) return kProjectMarkers[0];
  for (std::size_t i = 1; i < kProjectMarkers.size(); ++i) {
    // A probe that fails counts as absent, and the search goes on to the next marker.
    std::error_code ec;
    // exists() follows links, so a dangling link counts as absent.
    if (std::filesystem::exists(workspace / kProjectMarkers[i].marker, ec) && !ec) return kProjectMarkers[i];
  }
  return std::nullopt;
}

// The advice is appended verbatim and no newline follows it.
std::string project_paragraph(const ProjectMarker& row) {
  std::string out = "## Project Context\n\nThis is a **";
  out += row.label;
  out += "** project. ";
  out += row.advice;
  return out;
}

}  // namespace qavo::agent

#pragma once
// The kinds of project that the system prompt recognises by the files in
// the workspace directory, in the order in which they are tried.
#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

namespace qavo::agent {

struct ProjectMarker {
  std::string_view marker;  // a file name in the workspace; empty for the .csproj/.sln row
  std::string_view label;
  std::string_view advice;
};

extern const std::array<ProjectMarker, 12> kProjectMarkers;

// The first row whose marker the workspace holds: an entry ending in
// ".csproj" or ".sln" first, then each marker name in order. None for a
// workspace without markers or one that cannot be read.
std::optional<ProjectMarker> detect_project(const std::filesystem::path& workspace);

// "## Project Context\n\nThis is a **{label}** project. {advice}"
std::string project_paragraph(const ProjectMarker& row);

}  // namespace qavo::agent

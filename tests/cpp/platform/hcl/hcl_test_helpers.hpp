#pragma once
// Helpers of the HCL parser tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/hcl/parse.hpp"

namespace qavo::hcl::testing {

inline std::filesystem::path fixtures() { return QAVO_HCL_FIXTURES; }

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The body of a text that must parse.
inline Body parse_ok(std::string_view text) {
  auto body = parse(text);
  if (!body) ADD_FAILURE() << "parse failed: " << body.error().message() << "\nfor: " << text;
  return body ? std::move(*body) : Body{};
}

// The message of a text that must fail.
inline std::string parse_error(std::string_view text) {
  auto body = parse(text);
  if (body) {
    ADD_FAILURE() << "parse succeeded for: " << text;
    return {};
  }
  return body.error().message();
}

// The expression of `x = <source>`; the text must parse.
inline Expression expr(std::string_view source) {
  Body body = parse_ok("x = " + std::string(source) + "\n");
  if (body.attributes.size() != 1) {
    ADD_FAILURE() << "no single attribute for: " << source;
    return parse_ok("x = null\n").attributes.front().expr;
  }
  return body.attributes.front().expr;
}

}  // namespace qavo::hcl::testing

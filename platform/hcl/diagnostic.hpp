#pragma once
// A syntax error: where it is and what is wrong.
#include <cstddef>
#include <string>

namespace qavo::hcl {

struct Diagnostic {
  std::size_t line = 1;    // 1-based
  std::size_t column = 1;  // 1-based, in characters
  std::size_t offset = 0;  // byte offset in the text
  std::string summary;     // "Invalid expression"
  std::string detail;      // a sentence: what was expected and what was found

  // "<line>:<column>: <summary>; <detail>"
  std::string to_string() const;
};

}  // namespace qavo::hcl

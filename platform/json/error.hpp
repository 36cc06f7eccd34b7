#pragma once
// An error of the JSON reader or writer: the message of one of the reader's
// templates (or a syntax message) and, when the input was text, the place of
// the failure, shown as " at line {} column {}".
#include <string>

namespace qavo::json {

class Error {
 public:
  explicit Error(std::string message, int line = 0, int column = 0)
      : message_(std::move(message)), line_(line), column_(column) {}

  const std::string& message() const { return message_; }
  // 1-based; 0 when the failure has no place in a text.
  int line() const { return line_; }
  int column() const { return column_; }
  // False for a failure read from a free-form value (or not yet placed).
  bool has_position() const { return line_ != 0; }

  std::string to_string() const {
    if (line_ == 0) return message_;
    return message_ + " at line " + std::to_string(line_) + " column " + std::to_string(column_);
  }

 private:
  std::string message_;
  int line_;
  int column_;
};

}  // namespace qavo::json

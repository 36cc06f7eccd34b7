#pragma once
// An operating-system I/O failure, displayed the way the system's texts expect:
// "No such file or directory (os error 2)" for an errno, or a free message.
#include <string>
#include <system_error>

namespace qavo {

class IoError {
 public:
  // From an errno value.
  static IoError from_errno(int code);
  // From the current errno.
  static IoError last_os_error();
  // A failure without an errno (message only), e.g. "unexpected end of file".
  static IoError other(std::string message);
  static IoError from_error_code(const std::error_code& ec);

  // The errno value, or 0 for a message-only error.
  int raw_os_error() const { return code_; }
  bool is_not_found() const;
  bool is_permission_denied() const;

  // "<strerror text> (os error N)" or the free message.
  std::string to_string() const;
  // Log form: Os { code: 2, message: "..." } or Custom("...").
  std::string debug() const;
  // to_string() of from_error_code(ec).
  static std::string text_of(const std::error_code& ec) { return from_error_code(ec).to_string(); }

 private:
  IoError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  int code_ = 0;
  std::string message_;
};

}  // namespace qavo

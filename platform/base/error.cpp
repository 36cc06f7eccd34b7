/*
 * Keeps an error as a list of messages, outermost first, and an operating-system failure as an
 * errno or a free message. A code of 0 selects the message; other codes become text only when
 * displayed.
 */
#include "platform/base/error.hpp"

#include <cerrno>
#include <cstring>

namespace qavo {
namespace {

// strerror is not thread-safe; the GNU strerror_r returns the text.
std::string os_message(int code) {
  char buf[256];
  // The text may be a static string that leaves buf untouched, so the returned pointer is what
  // counts.
  return ::strerror_r(code, buf, sizeof buf);
}

}  // namespace

Error Error::context(std::string outer) && {
  chain_.insert(chain_.begin(), std::move(outer));
  // Moving the whole object carries retry_ along.
  return std::move(*this);
}

Error Error::context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

std::string Error::to_string() const {
  std::string out = chain_.front();
  for (std::size_t i = 1; i < chain_.size(); ++i) out += ": " + chain_[i];
  return out;
}

IoError IoError::from_errno(int code) { return IoError(code, {}); }
IoError IoError::last_os_error() { return from_errno(errno); }
IoError IoError::other(std::string message) { return IoError(0, std::move(message)); }
IoError IoError::from_error_code(const std::error_code& ec) {
  // Both categories number their errors by errno on Linux; another category's number would be
  // misread as one, so only its text is kept.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return from_errno(ec.value());
  return other(ec.message());
}

bool IoError::is_not_found() const { return code_ == ENOENT; }
bool IoError::is_permission_denied() const { return code_ == EACCES || code_ == EPERM; }

std::string IoError::to_string() const {
  if (code_ == 0) return message_;
  return os_message(code_) + " (os error " + std::to_string(code_) + ")";
}

std::string IoError::debug() const {
  if (code_ == 0) return "Custom(\"" + message_ + "\")";
  return "Os { code: " + std::to_string(code_) + ", message: \"" + os_message(code_) + "\" }";
}

}  // namespace qavo

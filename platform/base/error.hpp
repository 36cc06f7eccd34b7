#pragma once
// The general error of the lower layers: an outermost message plus the chain
// of causes below it. Attaching context adds an outer message and keeps the
// failure as its cause.
#include <expected>
#include <string>
#include <vector>

#include "platform/base/io_error.hpp"

namespace qavo {

class Error {
 public:
  // What the failing layer knows of trying the same operation again: nothing
  // (the default); that a new attempt may well succeed (a refused or reset
  // connection); or that it cannot help (the peer refused the request
  // itself, or the retries were already spent). Context keeps it.
  enum class Retry : unsigned char { unknown, transient, final };

  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  static Error from(const IoError& io) { return Error(io.to_string()); }

  // Wraps this error under a new outer message.
  Error context(std::string outer) &&;
  Error context(std::string outer) const&;

  // The outermost message.
  const std::string& message() const { return chain_.front(); }
  // Outermost first, root cause last.
  const std::vector<std::string>& chain() const { return chain_; }
  // Every message of the chain, outermost first, joined by ": ".
  std::string to_string() const;

  Error with_retry(Retry retry) && {
    retry_ = retry;
    return std::move(*this);
  }
  Retry retry() const { return retry_; }

 private:
  std::vector<std::string> chain_;  // never empty
  Retry retry_ = Retry::unknown;
};

template <class T>
using Expected = std::expected<T, Error>;

}  // namespace qavo

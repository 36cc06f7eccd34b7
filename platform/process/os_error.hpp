#pragma once
// Internal to the process layer: system failures as error values.
#include <boost/system/error_code.hpp>

#include "platform/base/error.hpp"
#include "platform/base/io_error.hpp"

namespace qavo::proc::detail {

inline Error os_error(int code) { return Error::from(IoError::from_errno(code)); }

// Asio reports system failures in the system category; anything else (such
// as its own end-of-file code) keeps Asio's message.
inline Error os_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return os_error(ec.value());
  return Error::from(IoError::other(ec.message()));
}

}  // namespace qavo::proc::detail

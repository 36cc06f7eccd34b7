/*
 * Looks inside a captured exception by rethrowing it and letting the catch clauses sort it by
 * type.
 */
#include "platform/runtime/detail/outcome.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <string>

namespace qavo::rt::detail {

bool is_cancellation(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    // Equality covers the error's category as well as its number.
    return err.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string describe(const std::exception_ptr& e) {
  if (!e) return "no exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    // Copied into the returned string, so the text outlives the exception.
    return err.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace qavo::rt::detail

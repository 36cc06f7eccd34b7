/*
 * Renders a SearchError as text by choosing a fixed wording for its kind and filling in the
 * strings it carries.
 */
#include "libs/search/error.hpp"

#include <fmt/core.h>

namespace qavo::search {

std::string SearchError::to_string() const {
  // There is no default label, so a compiler that checks enum switches can point out a kind added
  // without a wording; the return after the switch covers values outside the enumerators.
  switch (kind_) {
    case SearchErrorKind::Http: return fmt::format("HTTP request failed: {}", detail_);
    case SearchErrorKind::Parse: return fmt::format("Failed to parse response: {}", detail_);
    case SearchErrorKind::EngineSuspended:
      return fmt::format("Engine '{}' is suspended until {}", detail_, extra_);
    case SearchErrorKind::Timeout: return "Search timeout exceeded";
    case SearchErrorKind::NoEngines: return "No search engines configured";
    case SearchErrorKind::InvalidQuery: return fmt::format("Invalid query: {}", detail_);
    case SearchErrorKind::Url: return fmt::format("URL parsing error: {}", detail_);
    case SearchErrorKind::Browser: return fmt::format("Browser error: {}", detail_);
    case SearchErrorKind::Other: return detail_;
  }
  return detail_;
}

}  // namespace qavo::search

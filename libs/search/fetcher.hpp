#pragma once
// PageFetcher: downloads a result page as text.
#include <string>

#include "libs/search/error.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::search {

class PageFetcher {
 public:
  virtual ~PageFetcher() = default;
  // The body of a GET of `url` as UTF-8 text, whatever the status; Http when
  // the request cannot be sent or the body cannot be read.
  virtual rt::Task<SearchExpected<std::string>> fetch(std::string url) const = 0;
};

}  // namespace qavo::search

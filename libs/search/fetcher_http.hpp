#pragma once
// HttpFetcher: a PageFetcher over one HTTP client of its own that presents
// itself as a desktop browser, follows redirects, honours the environment's
// proxy settings and has no time limit of its own.
#include <optional>
#include <string>
#include <string_view>

#include "libs/search/fetcher.hpp"
#include "platform/http/client.hpp"

namespace qavo::search {

// The user agent of every request of the search library.
inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36";

class HttpFetcher final : public PageFetcher {
 public:
  // Builds the client. Should that fail, every fetch fails with Http
  // "Failed to create HTTP client: {}".
  HttpFetcher();

  rt::Task<SearchExpected<std::string>> fetch(std::string url) const override;

 private:
  std::optional<http::Client> client_;
  std::string build_error_;
};

// The body as UTF-8 text: decoded from the charset of `content_type` when it
// names one other than UTF-8 and known to the converter, else read as UTF-8;
// ill-formed input becomes U+FFFD.
std::string decode_body(std::string_view body, std::string_view content_type);

}  // namespace qavo::search

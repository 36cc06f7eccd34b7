/*
 * Downloads a page and turns its body into UTF-8. The constructor tries once to build the client
 * and keeps either the client or the error text, which fetch then reports on each call. fetch
 * passes the body and its content type to decode_body, where charset_of picks the charset and
 * convert_to_utf8 runs ICU. If that yields nothing, the bytes are read as UTF-8, so an unknown
 * charset does not fail the fetch.
 */
#include "libs/search/fetcher_http.hpp"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <memory>
#include <utility>

#include <fmt/core.h>

#include "platform/text/case.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/whitespace.hpp"

namespace qavo::search {

namespace {

// The value of the charset parameter of a content type, lower case and
// without quotes; empty when there is none.
std::string charset_of(std::string_view content_type) {
  std::size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    std::string_view rest = content_type.substr(at + 1);
    const std::size_t next = rest.find(';');
    std::string_view param = text::trim(rest.substr(0, next));
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos &&
        text::eq_ignore_ascii_case(text::trim(param.substr(0, eq)), "charset")) {
      std::string_view value = text::trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return text::to_lower(value);
    }
    // next counts from the start of rest, which is at + 1, hence the sum. In "a/b; x=1;
    // charset=GBK" at goes from 3 to 3 + 1 + 4 = 8, and the next round returns "gbk".
    at = next == std::string_view::npos ? next : at + 1 + next;
  }
  return {};
}

// Lets unique_ptr close the converter on each early return.
struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// Converts through ICU; none when the charset is unknown to it.
std::optional<std::string> convert_to_utf8(std::string_view body, const std::string& charset) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> conv(ucnv_open(charset.c_str(), &status));
  if (U_FAILURE(status) || !conv) return std::nullopt;
  // Preflight for the length, then convert; the default callback puts a
  // substitute in place of what the charset cannot map.
  status = U_ZERO_ERROR;
  const int32_t length =
      ucnv_toUChars(conv.get(), nullptr, 0, body.data(), static_cast<int32_t>(body.size()), &status);
  // Given no room, ICU reports an overflow along with the length needed, so that one failure code
  // is expected here. An empty body needs no room and gives no error.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  // The extra unit leaves room for the terminating NUL; units, not wide.size(), is then the length
  // of the text.
  std::u16string wide(static_cast<std::size_t>(length) + 1, u'\0');
  status = U_ZERO_ERROR;
  const int32_t units = ucnv_toUChars(conv.get(), wide.data(), static_cast<int32_t>(wide.size()), body.data(),
                                      static_cast<int32_t>(body.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  int32_t needed = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(nullptr, 0, &needed, wide.data(), units, 0xFFFD, nullptr, &status);
  out.resize(static_cast<std::size_t>(needed));
  // The sizing call left the overflow code in status, and ICU functions do nothing when entered
  // with a failure; without this reset the conversion would be skipped and count as failed.
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), needed, &needed, wide.data(), units, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

}  // namespace

std::string decode_body(std::string_view body, std::string_view content_type) {
  const std::string charset = charset_of(content_type);
  // A body too large for ICU's 32-bit lengths is read as UTF-8.
  if (!charset.empty() && charset != "utf-8" && charset != "utf8" && body.size() < (1u << 29)) {
    if (auto converted = convert_to_utf8(body, charset)) return std::move(*converted);
  }
  return text::to_utf8_lossy(body);
}

HttpFetcher::HttpFetcher() {
  http::ClientOptions options;
  options.user_agent = std::string(kBrowserUserAgent);
  options.proxy = http::ProxyMode::FromEnvironment;
  options.follow_redirects = true;
  auto client = http::Client::build(std::move(options));
  if (client)
    client_.emplace(std::move(*client));
  else
    build_error_ = client.error().to_string();
}

rt::Task<SearchExpected<std::string>> HttpFetcher::fetch(std::string url) const {
  if (!client_)
    co_return std::unexpected(
        SearchError::http(fmt::format("Failed to create HTTP client: {}", build_error_)));
  auto response = co_await client_->send(http::Request::get(std::move(url)));
  if (!response) co_return std::unexpected(SearchError::http(response.error().to_string()));
  const std::string_view content_type = response->headers.get("content-type").value_or("");
  co_return decode_body(response->body, content_type);
}

}  // namespace qavo::search

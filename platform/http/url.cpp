/*
 * Picks URL texts apart by searching for delimiters, without validating them. The host lookup
 * feeds the loopback test, which decides whether a plain http URL leaves the machine. The two
 * functions that hide credentials share one search for the user information and differ in what
 * they put in its place.
 */
#include "platform/http/url.hpp"

#include <optional>

namespace qavo::http {

bool is_loopback_host(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

std::string url_host(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  // Cutting at the path, query or fragment first keeps an "@" or ":" further on from being taken
  // for part of the authority.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 host keeps its brackets and is cut at "]", since its own colons would end it early.
  // Without a "]", npos + 1 wraps to 0 and the host is empty.
  if (rest.starts_with('[')) return std::string(rest.substr(0, rest.find(']') + 1));
  return std::string(rest.substr(0, rest.find(':')));
}

bool is_plain_http_to_remote(std::string_view url) {
  constexpr std::string_view kPlain = "http://";
  if (url.size() < kPlain.size()) return false;
  for (std::size_t i = 0; i < kPlain.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPlain[i]) return false;
  }
  return !is_loopback_host(url_host(url));
}

namespace {

// Where the authority of `url` starts (after "scheme://", or 0 without a
// scheme when `need_scheme` is false) and where its "@" is, if it has one.
struct UserInfo {
  std::size_t start;
  std::size_t at;
};

std::optional<UserInfo> find_userinfo(std::string_view url, bool need_scheme) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos && need_scheme) return std::nullopt;
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const auto at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return UserInfo{start, start + at};
}

}  // namespace

std::string url_without_userinfo(std::string_view url) {
  const auto info = find_userinfo(url, true);
  if (!info) return std::string(url);
  std::string out(url.substr(0, info->start));
  out += url.substr(info->at + 1);
  return out;
}

std::string url_with_userinfo_masked(std::string_view url, std::string_view mask) {
  const auto info = find_userinfo(url, false);
  if (!info) return std::string(url);
  std::string out(url.substr(0, info->start));
  out += mask;
  out += url.substr(info->at);
  return out;
}

}  // namespace qavo::http

// The address is cut into its parts by the generic form of RFC 3986
// (appendix B), which any text fits:
//
//   address   = scheme "://" authority path [ "?" query ] [ "#" fragment ]
//   authority = [ userinfo "@" ] host [ ":" port ]     (up to the first "/", "?" or "#")
//
// Each part is then made valid on its own and the whole is checked by the
// URL parser, so what reaches the HTTP client is an address it reads the
// way the model meant it.
#include "tools/builtin/web_fetch_url.hpp"

#include <idn2.h>

#include <fmt/core.h>
#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/sub_delim_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace qavo::tools::builtin {

namespace {

namespace urls = boost::urls;

constexpr urls::grammar::lut_chars kUserinfoChars = urls::unreserved_chars + urls::sub_delim_chars + ':';
constexpr urls::grammar::lut_chars kPathChars = urls::pchars + '/';
constexpr urls::grammar::lut_chars kQueryChars = urls::pchars + '/' + '?';

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// `part` with every byte outside `allowed` percent-encoded; an escape that
// is already written ("%" and two hex digits) stays, a lone "%" becomes "%25".
std::string encode_part(std::string_view part, const urls::grammar::lut_chars& allowed) {
  std::string out;
  std::size_t run = 0;  // start of the bytes not yet written
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%' || part.size() - i < 3 || !is_hex(part[i + 1]) || !is_hex(part[i + 2])) continue;
    out += urls::encode(part.substr(run, i - run), allowed);
    out += part.substr(i, 3);
    run = i + 3;
    i += 2;
  }
  out += urls::encode(part.substr(run), allowed);
  return out;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The ASCII form of a host name with non-ASCII letters, by UTS #46 without
// transitional mappings; names that only the older rules allow fall back to
// them, as browsers do.
Expected<std::string> ascii_host(const std::string& host) {
  char* converted = nullptr;
  int rc = idn2_to_ascii_8z(host.c_str(), &converted, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc == IDN2_DISALLOWED) rc = idn2_to_ascii_8z(host.c_str(), &converted, IDN2_TRANSITIONAL);
  const std::unique_ptr<char, decltype(&idn2_free)> owned(converted, &idn2_free);
  if (rc != IDN2_OK) return std::unexpected(Error(fmt::format("invalid host name: {}", idn2_strerror(rc))));
  return std::string(converted);
}

// The host of an authority (after any user information): a bracketed IPv6
// literal, or everything up to the port's ":".
std::size_t host_length(std::string_view hostport) {
  if (hostport.starts_with('[')) {
    const std::size_t close = hostport.find(']');
    return close == std::string_view::npos ? hostport.size() : close + 1;
  }
  return std::min(hostport.find(':'), hostport.size());
}

// Nothing, or ":" and at most 65535 in decimal digits. Checked here since the
// URL parser reads "host:name/" as an empty port followed by a path.
bool valid_port(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  std::uint32_t n = 0;
  for (const char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    if (n > 65535) return false;
  }
  return true;
}

}  // namespace

Expected<std::string> request_address(std::string_view written) {
  // Blanks and control characters at the end are a slip of the writer, not
  // part of the address.
  while (!written.empty() && static_cast<unsigned char>(written.back()) <= ' ') written.remove_suffix(1);

  const std::size_t scheme_end = written.find("://");
  if (scheme_end == std::string_view::npos) return std::unexpected(Error("malformed URL: no scheme"));
  std::string out(written.substr(0, scheme_end + 3));
  std::string_view rest = written.substr(scheme_end + 3);

  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out += encode_part(authority.substr(0, at), kUserinfoChars);
    out += '@';
    authority.remove_prefix(at + 1);
  }
  const std::size_t host_end = host_length(authority);
  const std::string host(authority.substr(0, host_end));
  if (host.empty()) return std::unexpected(Error("malformed URL: no host"));
  if (is_ascii(host)) {
    out += host;
  } else {
    auto ascii = ascii_host(host);
    if (!ascii) return std::unexpected(std::move(ascii).error());
    out += *ascii;
  }
  const std::string_view port = authority.substr(host_end);
  if (!valid_port(port)) return std::unexpected(Error("malformed URL: invalid port"));
  out += port;

  const std::size_t fragment_start = std::min(rest.find('#'), rest.size());
  const std::size_t query_start = std::min(rest.substr(0, fragment_start).find('?'), fragment_start);
  out += encode_part(rest.substr(0, query_start), kPathChars);
  if (query_start < fragment_start) {
    out += '?';
    out += encode_part(rest.substr(query_start + 1, fragment_start - query_start - 1), kQueryChars);
  }
  if (fragment_start < rest.size()) {
    out += '#';
    out += encode_part(rest.substr(fragment_start + 1), kQueryChars);
  }

  const auto parsed = urls::parse_uri(out);
  if (!parsed) return std::unexpected(Error(fmt::format("malformed URL: {}", parsed.error().message())));
  return out;
}

}  // namespace qavo::tools::builtin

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
#include <boost/url/scheme.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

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

// One part of an IPv4 address as inet_aton reads it: "0x" hexadecimal, a
// leading "0" octal, else decimal.
std::optional<std::uint64_t> ipv4_part(std::string_view part) {
  int base = 10;
  if (part.size() > 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() > 1 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  if (part.empty() || part.size() > 12) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n, base);
  if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
  return n;
}

// The dotted quad of an IPv4 address of one to four parts, the last filling
// the bytes the others leave.
std::optional<std::string> ipv4_quad(std::string_view host) {
  std::vector<std::uint64_t> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    const auto part = ipv4_part(host.substr(start, dot - start));
    if (!part || parts.size() == 4) return std::nullopt;
    parts.push_back(*part);
    if (dot == host.size()) break;
    start = dot + 1;
  }
  std::uint64_t address = 0;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] > 255) return std::nullopt;
    address |= parts[i] << (8 * (3 - i));
  }
  const std::uint64_t last_room = 8 * (5 - parts.size());
  if (parts.back() >= (std::uint64_t{1} << last_room)) return std::nullopt;
  address |= parts.back();
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 255, (address >> 8) & 255,
                     address & 255);
}

}  // namespace

std::string canonical_host(std::string_view host) {
  std::string folded(host);
  std::ranges::transform(folded, folded.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  if (folded.starts_with('[')) return folded;
  if (folded.ends_with('.')) folded.pop_back();
  if (folded == "localhost") return "127.0.0.1";
  if (auto quad = ipv4_quad(folded)) return std::move(*quad);
  return folded;
}

std::vector<std::string> host_spellings(std::string_view address) {
  std::vector<std::string> out{std::string(address)};
  auto add = [&out](std::string spelling) {
    if (std::ranges::find(out, spelling) == out.end()) out.push_back(std::move(spelling));
  };
  auto parsed = urls::parse_uri(address);
  if (!parsed || !parsed->has_authority()) return out;
  urls::url url(*parsed);
  const std::string host = canonical_host(url.encoded_host_address());
  url.set_encoded_host(host);
  add(std::string(url.buffer()));
  if (host == "127.0.0.1") {
    url.set_encoded_host("localhost");
    add(std::string(url.buffer()));
  }
  return out;
}

Expected<std::string> redirect_target(std::string_view base, std::string_view location) {
  const auto from = urls::parse_uri(base);
  if (!from) return std::unexpected(Error(fmt::format("malformed URL: {}", from.error().message())));
  // A location written as people write addresses is encoded as one.
  std::string written(location);
  if (written.find("://") != std::string::npos) {
    auto encoded = request_address(written);
    if (!encoded) return std::unexpected(std::move(encoded).error());
    written = std::move(*encoded);
  }
  const auto reference = urls::parse_uri_reference(written);
  if (!reference)
    return std::unexpected(
        Error(fmt::format("malformed redirect location: {}", reference.error().message())));
  urls::url target;
  if (auto resolved = urls::resolve(*from, *reference, target); !resolved)
    return std::unexpected(Error(fmt::format("malformed redirect location: {}", resolved.error().message())));
  const auto scheme = target.scheme_id();
  if ((scheme != urls::scheme::http && scheme != urls::scheme::https) || target.encoded_host().empty())
    return std::unexpected(Error("redirect to an address that is not http or https"));
  return std::string(target.buffer());
}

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

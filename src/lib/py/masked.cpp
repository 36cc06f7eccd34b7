/*
 * Replaces secret values in URLs and command-line arguments with a fixed mask, leaving the text
 * around them readable. A list of arguments is handled one by one, with a flag carried to the
 * next; an argument containing "://" goes through the URL path, which splits off user info, query
 * and fragment. Whether a value is hidden depends on the name before it, never on the value
 * itself.
 */
#include "lib/py/masked.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace py {
namespace {

constexpr std::string_view kMask = "***";

// Names are compared in lower case with '-' taken as '_', so that
// "X-Api-Key", "api-key" and "API_KEY" all read "api_key".
std::string normal_name(std::string_view name) {
  // One byte out for each byte in, so an offset found in the result is also valid in the original;
  // masked_arg relies on this.
  std::string out;
  out.reserve(name.size());
  for (char c : name)
    out.push_back(c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

// The words match anywhere in the name, so "x-api-key" counts through "key"; "sig" must be the
// whole name, or "design" would count too.
bool names_a_secret(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kWords = {
      "token", "key", "secret", "password", "passwd", "pwd", "auth", "signature", "credential"};
  const std::string n = normal_name(name);
  return n == "sig" || std::any_of(kWords.begin(), kWords.end(),
                                   [&](std::string_view w) { return n.find(w) != std::string::npos; });
}

// "a=1&token=x" with the values of secret names masked.
std::string masked_params(std::string_view params) {
  std::string out;
  for (;;) {
    const auto amp = params.find('&');
    std::string_view pair = params.substr(0, amp);
    // Only the first '=' splits, so "token=a=b" becomes "token=***"; a pair without '=' is kept as
    // it is.
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && names_a_secret(pair.substr(0, eq))) {
      out.append(pair.substr(0, eq + 1));
      out.append(kMask);
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) return out;
    out.push_back('&');
    params.remove_prefix(amp + 1);
  }
}

}  // namespace

std::string masked_url(std::string_view url) {
  // The authority starts after "scheme://" (at the start for a text without one).
  const auto scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", start), url.size());
  std::string out(url.substr(0, start));
  std::string_view authority = url.substr(start, authority_end - start);
  // The last '@' ends the user info, so a password containing '@' is hidden whole:
  // "user:p@ss@host" gives "user:***@host". Without a colon all of it is masked, as it may be a
  // token.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    const auto colon = info.find(':');
    if (colon != std::string_view::npos) out.append(info.substr(0, colon + 1));
    out.append(kMask);
    authority.remove_prefix(at);
  }
  out.append(authority);
  std::string_view rest = url.substr(authority_end);
  const auto hash = rest.find('#');
  const std::string_view before_fragment = rest.substr(0, hash);
  if (const auto q = before_fragment.find('?'); q != std::string_view::npos) {
    out.append(before_fragment.substr(0, q + 1));
    out.append(masked_params(before_fragment.substr(q + 1)));
  } else {
    out.append(before_fragment);
  }
  if (hash != std::string_view::npos) {
    out.push_back('#');
    out.append(masked_params(rest.substr(hash + 1)));
  }
  return out;
}

std::string masked_arg(std::string_view arg) {
  if (arg.find("://") != std::string_view::npos) return masked_url(arg);
  // The 7 is the length of "bearer ": "Authorization: Bearer abc" becomes "Authorization: Bearer
  // ***".
  if (const auto bearer = normal_name(arg).find("bearer "); bearer != std::string::npos)
    return std::string(arg.substr(0, bearer + 7)) + std::string(kMask);
  if (const auto eq = arg.find('='); eq != std::string_view::npos && names_a_secret(arg.substr(0, eq)))
    return std::string(arg.substr(0, eq + 1)) + std::string(kMask);
  return std::string(arg);
}

std::vector<std::string> masked_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool secret_next = false;
  for (const auto& arg : args) {
    out.push_back(secret_next ? std::string(kMask) : masked_arg(arg));
    // For "--token abc" the value is the next argument; "--token=abc" already carries its own.
    secret_next = arg.starts_with("-") && arg.find('=') == std::string::npos && names_a_secret(arg);
  }
  return out;
}

}  // namespace py

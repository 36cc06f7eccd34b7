#pragma once
// Small, forgiving looks at URL texts: enough to tell where a credential
// goes and to show a URL without the credentials it may carry.
#include <string>
#include <string_view>

namespace qavo::http {

// True for "localhost", 127.0.0.0/8 and ::1 (brackets allowed).
bool is_loopback_host(std::string_view host);
// The host of an absolute URL ("" when there is none).
std::string url_host(std::string_view url);
// True for a plain "http://" URL whose host is not loopback: what is sent
// there can be read on the way.
bool is_plain_http_to_remote(std::string_view url);
// The URL with its user information ("user:password@") left out, for error
// texts and logs. A text that is not an absolute URL is given back as it is.
std::string url_without_userinfo(std::string_view url);
// The URL with its user information replaced by `mask` (the "@" kept), for
// debug forms. A text without a scheme is read from its start, as a
// configured value may leave the scheme out.
std::string url_with_userinfo_masked(std::string_view url, std::string_view mask);

}  // namespace qavo::http

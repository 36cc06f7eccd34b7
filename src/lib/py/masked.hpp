#pragma once
// What a repr shows of a text that may carry a secret: URLs and command
// arguments with their credentials replaced by "***". A repr lands in logs,
// tracebacks and notebooks, where a password or token must not.
//
//   masked_url("https://u:pw@h/x?api_key=k&page=2") == "https://u:***@h/x?api_key=***&page=2"
//   masked_args({"--token=t", "--api-key", "k", "-v"}) == {"--token=***", "--api-key", "***", "-v"}
#include <string>
#include <string_view>
#include <vector>

namespace py {

// The password of the user information masked (all of it when there is no
// name, as a lone token stands there), and the values of the query and
// fragment parameters whose names speak of a secret (token, key, secret,
// password, auth, signature, credential).
std::string masked_url(std::string_view url);

// Each argument as masked_arg shows it, and the one after a flag whose name
// speaks of a secret ("--token", "--api-key") masked whole.
std::vector<std::string> masked_args(const std::vector<std::string>& args);

// One argument: a URL as masked_url shows it, the value of "--name=value" or
// "NAME=value" whose name speaks of a secret, and what follows "Bearer ".
std::string masked_arg(std::string_view arg);

}  // namespace py

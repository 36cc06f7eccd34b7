#pragma once
// One HTTP request as the client sends it.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/headers.hpp"

namespace qavo::http {

enum class Method { Get, Post, Delete };

// "GET", "POST", "DELETE".
std::string_view method_name(Method m);

// A request body with its content type.
struct RequestBody {
  std::string content_type;
  std::string bytes;
  // Sent in place of `bytes` when set: a text the caller shares, held
  // unchanged by the exchange until its transfer has ended, so that a large
  // body is not copied on its way to libcurl.
  std::shared_ptr<const std::string> shared = nullptr;

  // JSON text, sent as application/json.
  static RequestBody json(std::string text);
  static RequestBody json(std::shared_ptr<const std::string> text);
  // Fields encoded as application/x-www-form-urlencoded, in the given order.
  static RequestBody form(const std::vector<std::pair<std::string, std::string>>& fields);
};

// The application/x-www-form-urlencoded form of the fields: name=value pairs
// joined by "&"; letters, digits and *-._ stay, a blank becomes "+", every
// other byte becomes %XX.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields);

struct Request {
  Method method = Method::Get;
  std::string url;
  // Sent in this order; a field named here replaces the client's default of
  // the same name. A "Content-Type" here wins over the body's.
  Headers headers;
  std::optional<RequestBody> body;
  // For Client::send: stop reading once the body is longer than this; the
  // response is then marked too_large.
  std::optional<std::size_t> max_body_bytes;

  static Request get(std::string url) { return Request{Method::Get, std::move(url), {}, {}, {}}; }
  static Request post(std::string url, RequestBody body) {
    return Request{Method::Post, std::move(url), {}, std::move(body), {}};
  }
};

}  // namespace qavo::http

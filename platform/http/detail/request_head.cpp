/*
 * Builds the header list libcurl sends from a client's defaults, a request's own fields and the
 * body's content type. The request's fields and content type pass check_header before any list
 * node exists. The cache calls make only when those inputs differ from the last ones stored, and
 * otherwise hands out the same head again. It does not compare the defaults, so one cache must
 * serve one set of options.
 */
#include "platform/http/detail/request_head.hpp"

#include <curl/curl.h>

#include "platform/base/try.hpp"

namespace qavo::http::detail {
namespace {

// Shows a name in a message without letting control bytes through.
std::string printable(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F) {
      out += ch;
    } else {
      // A newline, 0x0A, becomes \x0a: the high four bits pick the first digit, the low four the
      // second.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

// The value is never shown: it may be a secret.
Expected<void> check_header(const Header& h) {
  if (!is_valid_header_name(h.name))
    return std::unexpected(Error("invalid HTTP header name \"" + printable(h.name) + "\""));
  if (!is_valid_header_value(h.value))
    return std::unexpected(Error("invalid value for HTTP header \"" + h.name + "\""));
  return {};
}

Expected<std::shared_ptr<const RequestHead>> RequestHead::make(const ClientOptions& options,
                                                               const Headers& fields,
                                                               std::optional<std::string_view> content_type) {
  Headers merged;
  for (const auto& h : options.default_headers) {
    // A default gives way to a request field of its name; repeats within the request itself are
    // kept.
    if (!fields.contains(h.name)) merged.add(h.name, h.value);
  }
  for (const auto& h : fields) {
    QAVO_TRY(check_header(h));
    merged.add(h.name, h.value);
  }
  if (content_type && !merged.contains("Content-Type")) {
    Header ct{"Content-Type", std::string(*content_type)};
    QAVO_TRY(check_header(ct));
    merged.add(std::move(ct.name), std::move(ct.value));
  }

  // The head owns the list from here on, so an early error return frees the nodes already
  // appended.
  std::shared_ptr<RequestHead> head(new RequestHead(fields, content_type));
  auto append = [&head](const std::string& line) {
    // A failed append returns null and leaves the old list intact, so list_ must not be
    // overwritten then.
    curl_slist* grown = curl_slist_append(head->list_, line.c_str());
    if (grown) head->list_ = grown;
    return grown != nullptr;
  };
  bool has_expect = false;
  for (const auto& h : merged) {
    has_expect = has_expect || header_name_equal(h.name, "Expect");
    // "Name:" would remove the field; "Name;" sends it with an empty value.
    if (!append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value))
      return std::unexpected(Error("out of memory building the request head"));
  }
  // No "Expect: 100-continue" for large bodies: servers that ignore it would
  // stall every such request for a second.
  if (!has_expect && !append("Expect:"))
    return std::unexpected(Error("out of memory building the request head"));
  return head;
}

RequestHead::~RequestHead() {
  if (list_) curl_slist_free_all(list_);
}

Expected<std::shared_ptr<const RequestHead>> RequestHeadCache::get(
    const ClientOptions& options, const Headers& fields, std::optional<std::string_view> content_type) {
  {
    std::lock_guard lock(mu_);
    if (last_ && last_->made_from(fields, content_type)) return last_;
  }
  // Built outside the lock: two threads may both miss and build, each returns its own head, and
  // the later store stays.
  std::shared_ptr<const RequestHead> head = QAVO_TRY(RequestHead::make(options, fields, content_type));
  std::lock_guard lock(mu_);
  last_ = head;
  return head;
}

}  // namespace qavo::http::detail

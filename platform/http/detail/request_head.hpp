#pragma once
// The header fields of a request as libcurl takes them: checked, merged with
// the client's defaults and listed once for the fields a client sends again
// and again (a model client's key and content type), then shared by every
// exchange that sends the same fields.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/http/client_options.hpp"
#include "platform/http/headers.hpp"

struct curl_slist;

namespace qavo::http::detail {

// A field that could end the head early or smuggle another field is refused
// before anything is sent.
Expected<void> check_header(const Header& h);

// What a request's head adds to libcurl's own fields. Immutable once made,
// so exchanges running at once may share it.
class RequestHead {
 public:
  // The defaults the request does not replace, the request's own fields,
  // then the body's content type unless a field already gives one; an error
  // for a field check_header refuses.
  static Expected<std::shared_ptr<const RequestHead>> make(const ClientOptions& options,
                                                           const Headers& fields,
                                                           std::optional<std::string_view> content_type);
  ~RequestHead();
  RequestHead(const RequestHead&) = delete;
  RequestHead& operator=(const RequestHead&) = delete;

  // Made from these inputs (the client's defaults aside).
  bool made_from(const Headers& fields, std::optional<std::string_view> content_type) const {
    return fields_ == fields && content_type_ == content_type;
  }
  curl_slist* list() const { return list_; }  // for CURLOPT_HTTPHEADER

 private:
  RequestHead(Headers fields, std::optional<std::string_view> content_type)
      : fields_(std::move(fields)), content_type_(content_type) {}

  Headers fields_;
  std::optional<std::string> content_type_;
  curl_slist* list_ = nullptr;
};

// The head a client's requests made last, given again to a request that
// sends the same fields. Shared by the copies of a client; any thread.
class RequestHeadCache {
 public:
  Expected<std::shared_ptr<const RequestHead>> get(const ClientOptions& options, const Headers& fields,
                                                   std::optional<std::string_view> content_type);

 private:
  std::mutex mu_;
  std::shared_ptr<const RequestHead> last_;  // under mu_
};

}  // namespace qavo::http::detail

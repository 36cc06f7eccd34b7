#pragma once
// The one HttpClient implementation, over the platform HTTP client, and the
// one place where HTTP clients are configured.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/error.hpp"
#include "platform/http/client.hpp"
#include "transport/http_client.hpp"

namespace qavo::transport {

// A platform client with every proxy disabled, the given total time limit
// per exchange and headers sent with every request.
Expected<std::shared_ptr<http::Client>> build_http_client(
    std::optional<std::chrono::milliseconds> timeout,
    std::optional<std::map<std::string, std::string>> default_headers);

class DefaultHttpClient final : public HttpClient {
 public:
  explicit DefaultHttpClient(std::shared_ptr<http::Client> client) : client_(std::move(client)) {}

  rt::Task<Expected<HttpResponse>> post(std::string url, HeaderPairs headers, BodyText body) override;
  rt::Task<Expected<StreamingHttpResponse>> post_streaming(std::string url, HeaderPairs headers,
                                                           BodyText body) override;

 private:
  std::shared_ptr<http::Client> client_;
};

// A new transport with its own connection pool, no time limit and no
// default headers; every model client gets one of its own.
std::shared_ptr<HttpClient> default_http_client();

}  // namespace qavo::transport

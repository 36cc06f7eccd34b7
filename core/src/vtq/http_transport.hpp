#pragma once
// The HTTP link: every message is one POST of its JSON text to the
// configured URL; a request's response is the response body. Redirects are
// not followed, so the credential goes to the configured origin only.
#include <memory>
#include <optional>
#include <string>

#include "platform/http/url.hpp"
#include "vtq/transport.hpp"

namespace qavo::vtq {

class HttpTransport final : public TransportLayer {
 public:
  // Fails on a credential that is not a valid header value. Warns when a
  // credential would travel over plain http to a host that is not loopback.
  static VtqResult<std::shared_ptr<HttpTransport>> make(std::string url, std::optional<AuthConfig> auth,
                                                        LinkLimits limits = {});
  ~HttpTransport() override;

  rt::Task<VtqResult<VtqResponse>> send_request(VtqRequest request) const override;
  // Any status is a success.
  rt::Task<VtqResult<void>> send_notification(VtqNotification notification) const override;
  // Does nothing.
  rt::Task<VtqResult<void>> close() const override;

  struct State;

 private:
  explicit HttpTransport(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

using http::is_loopback_host;
using http::url_host;

}  // namespace qavo::vtq

/*
 * Finds or makes the transport for a provider name, under one lock that spans lookup and
 * insertion, so two threads asking first for the same name get the same transport.
 */
#include "api/provider_transports.hpp"

#include "config/code_config.hpp"
#include "transport/default_http_client.hpp"

namespace qavo::api {

std::shared_ptr<transport::HttpClient> ProviderTransports::for_provider(std::string_view provider) {
  std::lock_guard lock(mu_);
  auto it = by_provider_.find(provider);
  if (it == by_provider_.end())
    it = by_provider_.emplace(std::string(provider), transport::default_http_client()).first;
  return it->second;
}

std::shared_ptr<transport::HttpClient> ProviderTransports::for_model(std::string_view model) {
  const auto ref = ModelRef::parse(model);
  if (!ref) return nullptr;
  // Called without holding the lock: for_provider takes the non-recursive mutex itself.
  return for_provider(ref->provider);
}

}  // namespace qavo::api

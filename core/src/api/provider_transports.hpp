#pragma once
// The transports of an agent's model clients, one per provider name, so
// that every client the agent makes for a provider (its default one, and
// those of sessions opened with a model override) shares one connection
// pool: idle connections, and so descriptors, stay bounded by the pool
// rather than growing with the sessions. Shared between threads.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "transport/http_client.hpp"

namespace qavo::api {

class ProviderTransports {
 public:
  // The transport for `provider`, made on first use.
  std::shared_ptr<transport::HttpClient> for_provider(std::string_view provider);
  // The transport for the provider a "provider/model" text names; null when
  // it names none (the lookup then fails on its own).
  std::shared_ptr<transport::HttpClient> for_model(std::string_view model);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<transport::HttpClient>, std::less<>> by_provider_;
};

}  // namespace qavo::api

#pragma once
// Proxy records: one proxy server, and a pool of them shared between tasks.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qavo::search {

enum class ProxyProtocol { Http, Https, Socks5 };

struct ProxyConfig {
  std::string host;
  std::uint16_t port = 0;
  ProxyProtocol protocol = ProxyProtocol::Http;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

// Reads "[scheme://]host:port": "socks5://" selects SOCKS5, "https://" HTTPS,
// "http://" or no known prefix HTTP (the text then stays whole). The rest is
// split at its last ":"; the port is decimal 0 to 65535, optionally after a
// "+". None when it cannot be read. No user name or password.
std::optional<ProxyConfig> parse_proxy(std::string_view text);

class ProxyPool {
 public:
  // A pool over `proxies`, enabled when there is at least one.
  static ProxyPool with_proxies(std::vector<ProxyConfig> proxies);

  bool is_enabled() const { return enabled_; }
  std::size_t size() const { return proxies_->size(); }

 private:
  explicit ProxyPool(std::vector<ProxyConfig> proxies);
  std::shared_ptr<const std::vector<ProxyConfig>> proxies_;  // shared read-only by copies
  bool enabled_ = false;
};

}  // namespace qavo::search

/*
 * Reads proxy addresses from text and holds lists of them in a pool whose copies share one
 * immutable vector.
 */
#include "libs/search/proxy.hpp"

#include <charconv>
#include <utility>

namespace qavo::search {

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  // from_chars takes no "+", hence the strip above, and no "-" for an unsigned type. It stops at
  // the first non-digit, so "80x" fails the end check, while 70000 fails the range check.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<ProxyConfig> parse_proxy(std::string_view text) {
  ProxyConfig config;
  struct Scheme {
    std::string_view prefix;
    ProxyProtocol protocol;
  };
  static constexpr Scheme kSchemes[] = {{"socks5://", ProxyProtocol::Socks5},
                                        {"https://", ProxyProtocol::Https},
                                        {"http://", ProxyProtocol::Http}};
  for (const Scheme& scheme : kSchemes) {
    if (text.starts_with(scheme.prefix)) {
      text.remove_prefix(scheme.prefix.size());
      config.protocol = scheme.protocol;
      break;
    }
  }
  // Splitting at the last colon lets the host contain colons itself: "a:b:80" gives host "a:b" and
  // port 80.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  config.host = std::string(text.substr(0, colon));
  config.port = *port;
  return config;
}

// enabled_ reads proxies_ because the parameter has been moved from by then; this relies on
// proxies_ being declared first.
ProxyPool::ProxyPool(std::vector<ProxyConfig> proxies)
    : proxies_(std::make_shared<const std::vector<ProxyConfig>>(std::move(proxies))),
      enabled_(!proxies_->empty()) {}

ProxyPool ProxyPool::with_proxies(std::vector<ProxyConfig> proxies) { return ProxyPool(std::move(proxies)); }

}  // namespace qavo::search

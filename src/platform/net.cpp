#include "platform/net.hpp"

namespace platform::net {

std::expected<HostPort, std::string> split_host_port(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return std::unexpected("invalid socket address: " + std::string(address));
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return std::unexpected("invalid socket address: " + std::string(address));
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      // A bare IPv6 address without brackets cannot be told apart from its port.
      return std::unexpected("invalid socket address: " + std::string(address));
    }
  }
  if (host.empty() || port.empty()) {
    return std::unexpected("invalid socket address: " + std::string(address));
  }
  for (const char c : port) {
    if (c < '0' || c > '9') {
      return std::unexpected("invalid port value: " + std::string(port));
    }
  }
  if (port.size() > 5 || std::stoul(std::string(port)) > 65535) {
    return std::unexpected("invalid port value: " + std::string(port));
  }
  return HostPort{std::string(host), std::string(port)};
}

}  // namespace platform::net

// What does not depend on the socket API: ownership, the waits' bookkeeping, the send loop,
// trying the resolver's addresses in order, and the error texts. The calls themselves are in
// net_posix.cpp and net_win.cpp.
#include "platform/net.hpp"

#include <algorithm>
#include <climits>
#include <utility>

#include "platform/net_os.hpp"

namespace platform::net {

namespace os {

int poll_ms(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) {
    return 0;
  }
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

}  // namespace os

Stream::~Stream() {
  close();
}

Stream::Stream(Stream&& other) noexcept
    : handle_(std::exchange(other.handle_, invalid_handle)),
      receive_timeout_(other.receive_timeout_) {}

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, invalid_handle);
    receive_timeout_ = other.receive_timeout_;
  }
  return *this;
}

void Stream::close() {
  if (handle_ != invalid_handle) {
    os::close_handle(handle_);
    handle_ = invalid_handle;
  }
}

std::expected<Stream, std::string> Stream::connect(std::string_view address) {
  auto parts = split_host_port(address);
  if (!parts) {
    return std::unexpected(parts.error());
  }
  if (!os::start_error().empty()) {
    return std::unexpected(os::start_error());
  }
  auto list = os::resolve(parts->host, parts->port);
  if (!list) {
    return std::unexpected("failed to look up address information: " + list.error());
  }
  std::string error = "could not resolve to any addresses";
  for (os::Address a = os::first(*list); a != nullptr; a = os::next(a)) {
    const auto handle = os::open_socket(a);
    if (!handle) {
      error = handle.error();
      continue;
    }
    Stream stream(*handle);
    if (const auto connected = os::connect_socket(*handle, a); !connected) {
      error = "connect to " + std::string(address) + ": " + connected.error();
      continue;
    }
    return stream;
  }
  return std::unexpected(error);
}

std::expected<void, std::string> Stream::set_no_delay() {
  return os::set_no_delay(handle_);
}

std::expected<void, std::string> Stream::set_receive_timeout(std::chrono::milliseconds limit) {
  auto set = os::set_receive_timeout(handle_, limit);
  if (set) {
    receive_timeout_ = limit;
  }
  return set;
}

std::expected<std::size_t, ReceiveError> Stream::receive(std::span<char> buffer) {
  if (handle_ == invalid_handle) {
    return std::unexpected(ReceiveError{false, os::not_open_error()});
  }
  const int ready = os::wait_for(handle_, os::Wait::read, os::Clock::now() + receive_timeout_);
  if (ready < 0) {
    return std::unexpected(ReceiveError{false, os::last_error()});
  }
  if (ready == 0) {
    return std::unexpected(ReceiveError{true, {}});
  }
  return os::receive_some(handle_, buffer);
}

std::expected<void, std::string> Stream::send_all(std::span<const char> data,
                                                  std::chrono::milliseconds limit) {
  if (handle_ == invalid_handle) {
    return std::unexpected(os::not_open_error());
  }
  os::prepare_send(handle_, limit);
  const auto deadline = os::Clock::now() + limit;
  while (!data.empty()) {
    const int ready = os::wait_for(handle_, os::Wait::write, deadline);
    if (ready < 0) {
      return std::unexpected(os::last_error());
    }
    if (ready == 0) {
      return std::unexpected("send timed out after " + std::to_string(limit.count()) + " ms");
    }
    const auto sent = os::send_some(handle_, data);
    if (!sent) {
      return std::unexpected(sent.error());
    }
    if (!sent->has_value()) {
      continue;
    }
    if (**sent == 0) {
      return std::unexpected(std::string("failed to write whole buffer"));
    }
    data = data.subspan(**sent);
  }
  return {};
}

void Stream::shutdown() {
  if (handle_ != invalid_handle) {
    os::shutdown_both(handle_);
  }
}

Listener::~Listener() {
  close();
}

Listener::Listener(Listener&& other) noexcept
    : handle_(std::exchange(other.handle_, Stream::invalid_handle)), port_(other.port_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, Stream::invalid_handle);
    port_ = other.port_;
  }
  return *this;
}

void Listener::close() {
  if (handle_ != Stream::invalid_handle) {
    os::close_handle(handle_);
    handle_ = Stream::invalid_handle;
  }
}

std::expected<Listener, std::string> Listener::bind_loopback(std::uint16_t port) {
  if (!os::start_error().empty()) {
    return std::unexpected(os::start_error());
  }
  const auto handle = os::open_listen_socket();
  if (!handle) {
    return std::unexpected("socket: " + handle.error());
  }
  Listener l;
  l.handle_ = *handle;
  os::set_port_reuse(l.handle_);
  if (const auto bound = os::bind_loopback(l.handle_, port); !bound) {
    return std::unexpected("bind: " + bound.error());
  }
  if (const auto listening = os::listen(l.handle_, 16); !listening) {
    return std::unexpected("listen: " + listening.error());
  }
  const auto local = os::local_port(l.handle_);
  if (!local) {
    return std::unexpected("getsockname: " + local.error());
  }
  l.port_ = *local;
  return l;
}

std::expected<Stream, std::string> Listener::accept(std::chrono::milliseconds limit) {
  const int ready = os::wait_for(handle_, os::Wait::read, os::Clock::now() + limit);
  if (ready < 0) {
    return std::unexpected("accept: " + os::last_error());
  }
  if (ready == 0) {
    return std::unexpected(std::string("accept: timed out"));
  }
  const auto connection = os::accept_one(handle_);
  if (!connection) {
    return std::unexpected("accept: " + connection.error());
  }
  return Stream(*connection);
}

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

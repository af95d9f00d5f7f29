// POSIX sockets: blocking descriptors, poll() for every wait, MSG_NOSIGNAL on every send.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/net.hpp"

namespace platform::net {
namespace {

using Clock = std::chrono::steady_clock;

int fd_of(std::uintptr_t handle) {
  return static_cast<int>(handle);
}

std::string os_error(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// Remaining milliseconds until `deadline` for poll(), rounded up so a short wait still waits.
int poll_ms(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) {
    return 0;
  }
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// Waits for `events` on fd until the deadline: 1 ready, 0 timed out, -1 error (errno set).
int wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, poll_ms(deadline));
    if (r < 0 && errno == EINTR) {
      continue;
    }
    return r < 0 ? -1 : (r == 0 ? 0 : 1);
  }
}

}  // namespace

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
    ::close(fd_of(handle_));
    handle_ = invalid_handle;
  }
}

std::expected<Stream, std::string> Stream::connect(std::string_view address) {
  auto parts = split_host_port(address);
  if (!parts) {
    return std::unexpected(parts.error());
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* raw = nullptr;
  const int rc = ::getaddrinfo(parts->host.c_str(), parts->port.c_str(), &hints, &raw);
  if (rc != 0) {
    const std::string why = rc == EAI_SYSTEM ? os_error(errno) : ::gai_strerror(rc);
    return std::unexpected("failed to look up address information: " + why);
  }
  const std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  std::string last_error = "could not resolve to any addresses";
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_error = os_error(errno);
      continue;
    }
    Stream s(static_cast<std::uintptr_t>(fd));
    int r;
    do {
      r = ::connect(fd, a->ai_addr, a->ai_addrlen);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
      return s;
    }
    last_error = "connect to " + std::string(address) + ": " + os_error(errno);
  }
  return std::unexpected(last_error);
}

std::expected<void, std::string> Stream::set_no_delay() {
  const int one = 1;
  if (::setsockopt(fd_of(handle_), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return std::unexpected(os_error(errno));
  }
  return {};
}

std::expected<void, std::string> Stream::set_receive_timeout(std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  if (::setsockopt(fd_of(handle_), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(os_error(errno));
  }
  receive_timeout_ = limit;
  return {};
}

std::expected<std::size_t, ReceiveError> Stream::receive(std::span<char> buffer) {
  if (handle_ == invalid_handle) {
    return std::unexpected(ReceiveError{false, os_error(EBADF)});
  }
  const int fd = fd_of(handle_);
  const int ready = wait_for(fd, POLLIN, Clock::now() + receive_timeout_);
  if (ready < 0) {
    return std::unexpected(ReceiveError{false, os_error(errno)});
  }
  if (ready == 0) {
    return std::unexpected(ReceiveError{true, {}});
  }
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return std::unexpected(ReceiveError{true, {}});
    }
    return std::unexpected(ReceiveError{false, os_error(errno)});
  }
}

std::expected<void, std::string> Stream::send_all(std::span<const char> data,
                                                  std::chrono::milliseconds limit) {
  if (handle_ == invalid_handle) {
    return std::unexpected(os_error(EBADF));
  }
  const int fd = fd_of(handle_);
  const auto deadline = Clock::now() + limit;
  while (!data.empty()) {
    const int ready = wait_for(fd, POLLOUT, deadline);
    if (ready < 0) {
      return std::unexpected(os_error(errno));
    }
    if (ready == 0) {
      return std::unexpected("send timed out after " + std::to_string(limit.count()) + " ms");
    }
    // Non-blocking here, so a nearly full send buffer gives a partial write instead of a
    // wait that the deadline cannot interrupt.
    const std::size_t chunk = std::min<std::size_t>(data.size(), INT_MAX);
    const ssize_t n = ::send(fd, data.data(), chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
        continue;
      }
      return std::unexpected(os_error(errno));
    }
    if (n == 0) {
      return std::unexpected(std::string("failed to write whole buffer"));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

void Stream::shutdown() {
  if (handle_ != invalid_handle) {
    ::shutdown(fd_of(handle_), SHUT_RDWR);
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
    ::close(fd_of(handle_));
    handle_ = Stream::invalid_handle;
  }
}

std::expected<Listener, std::string> Listener::bind_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    return std::unexpected("socket: " + os_error(errno));
  }
  Listener l;
  l.handle_ = static_cast<std::uintptr_t>(fd);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return std::unexpected("bind: " + os_error(errno));
  }
  if (::listen(fd, 16) != 0) {
    return std::unexpected("listen: " + os_error(errno));
  }
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return std::unexpected("getsockname: " + os_error(errno));
  }
  l.port_ = ntohs(sa.sin_port);
  return l;
}

std::expected<Stream, std::string> Listener::accept(std::chrono::milliseconds limit) {
  const int fd = fd_of(handle_);
  const int ready = wait_for(fd, POLLIN, Clock::now() + limit);
  if (ready < 0) {
    return std::unexpected("accept: " + os_error(errno));
  }
  if (ready == 0) {
    return std::unexpected(std::string("accept: timed out"));
  }
  const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) {
    return std::unexpected("accept: " + os_error(errno));
  }
  return Stream(static_cast<std::uintptr_t>(c));
}

}  // namespace platform::net

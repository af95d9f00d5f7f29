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

#include "platform/net_os.hpp"

namespace platform::net::os {
namespace {

int fd_of(std::uintptr_t handle) {
  return static_cast<int>(handle);
}

const addrinfo* entry_of(Address entry) {
  return static_cast<const addrinfo*>(entry);
}

std::string os_error(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

}  // namespace

const std::string& start_error() {
  static const std::string none;
  return none;
}

std::string last_error() {
  return os_error(errno);
}

std::string not_open_error() {
  return os_error(EBADF);
}

void close_handle(std::uintptr_t handle) {
  ::close(fd_of(handle));
}

void shutdown_both(std::uintptr_t handle) {
  ::shutdown(fd_of(handle), SHUT_RDWR);
}

int wait_for(std::uintptr_t handle, Wait what, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd_of(handle), static_cast<short>(what == Wait::read ? POLLIN : POLLOUT), 0};
    const int r = ::poll(&p, 1, poll_ms(deadline));
    if (r < 0 && errno == EINTR) {
      continue;
    }
    return r < 0 ? -1 : (r == 0 ? 0 : 1);
  }
}

std::expected<AddressList, std::string> resolve(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* raw = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &raw);
  if (rc != 0) {
    return std::unexpected(rc == EAI_SYSTEM ? os_error(errno) : std::string(::gai_strerror(rc)));
  }
  return AddressList(
      raw, [](const void* list) { freeaddrinfo(static_cast<addrinfo*>(const_cast<void*>(list))); });
}

Address first(const AddressList& list) {
  return list.get();
}

Address next(Address entry) {
  return entry_of(entry)->ai_next;
}

std::expected<std::uintptr_t, std::string> open_socket(Address entry) {
  const addrinfo* a = entry_of(entry);
  const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
  if (fd < 0) {
    return std::unexpected(os_error(errno));
  }
  return static_cast<std::uintptr_t>(fd);
}

std::expected<void, std::string> connect_socket(std::uintptr_t handle, Address entry) {
  const addrinfo* a = entry_of(entry);
  int r;
  do {
    r = ::connect(fd_of(handle), a->ai_addr, a->ai_addrlen);
  } while (r < 0 && errno == EINTR);
  if (r != 0) {
    return std::unexpected(os_error(errno));
  }
  return {};
}

std::expected<void, std::string> set_no_delay(std::uintptr_t handle) {
  const int one = 1;
  if (::setsockopt(fd_of(handle), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return std::unexpected(os_error(errno));
  }
  return {};
}

std::expected<void, std::string> set_receive_timeout(std::uintptr_t handle,
                                                     std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  if (::setsockopt(fd_of(handle), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(os_error(errno));
  }
  return {};
}

std::expected<std::size_t, ReceiveError> receive_some(std::uintptr_t handle,
                                                      std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::recv(fd_of(handle), buffer.data(), buffer.size(), 0);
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

void prepare_send(std::uintptr_t /*handle*/, std::chrono::milliseconds /*limit*/) {
  // Every send is non-blocking (MSG_DONTWAIT), so poll() alone bounds the wait.
}

std::expected<std::optional<std::size_t>, std::string> send_some(std::uintptr_t handle,
                                                                 std::span<const char> data) {
  // Non-blocking here, so a nearly full send buffer gives a partial write instead of a
  // wait that the deadline cannot interrupt.
  const std::size_t chunk = std::min<std::size_t>(data.size(), INT_MAX);
  const ssize_t n = ::send(fd_of(handle), data.data(), chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
      return std::nullopt;
    }
    return std::unexpected(os_error(errno));
  }
  return static_cast<std::size_t>(n);
}

std::expected<std::uintptr_t, std::string> open_listen_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    return std::unexpected(os_error(errno));
  }
  return static_cast<std::uintptr_t>(fd);
}

void set_port_reuse(std::uintptr_t handle) {
  const int one = 1;
  ::setsockopt(fd_of(handle), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

std::expected<void, std::string> bind_loopback(std::uintptr_t handle, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_of(handle), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return std::unexpected(os_error(errno));
  }
  return {};
}

std::expected<void, std::string> listen(std::uintptr_t handle, int backlog) {
  if (::listen(fd_of(handle), backlog) != 0) {
    return std::unexpected(os_error(errno));
  }
  return {};
}

std::expected<std::uint16_t, std::string> local_port(std::uintptr_t handle) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd_of(handle), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return std::unexpected(os_error(errno));
  }
  return ntohs(sa.sin_port);
}

std::expected<std::uintptr_t, std::string> accept_one(std::uintptr_t handle) {
  const int c = ::accept4(fd_of(handle), nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) {
    return std::unexpected(os_error(errno));
  }
  return static_cast<std::uintptr_t>(c);
}

}  // namespace platform::net::os

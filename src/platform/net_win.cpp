// WinSock 2: sockets that are not inherited by child processes and stay in non-blocking mode
// once connected, so that WSAPoll bounds every wait (a blocking receive that hits SO_RCVTIMEO
// leaves a Windows socket in an undefined state). The socket's own receive and send time-outs
// are set as well, for any call that would still block.
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before windows.h, which would otherwise pull in the old winsock.h.
#include <windows.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/net.hpp"
#include "platform/text_win.hpp"

namespace platform::net {
namespace {

using Clock = std::chrono::steady_clock;

SOCKET socket_of(std::uintptr_t handle) {
  return static_cast<SOCKET>(handle);
}

std::string os_error(int code) {
  return win::error_text(static_cast<std::uint32_t>(code));
}
std::string last_error() {
  return os_error(WSAGetLastError());
}

// WSAStartup once for the process; WSACleanup is never called, as sockets may be in use on other
// threads until the process ends. The error is the start-up failure, kept for every caller.
const std::string& winsock_error() {
  static const std::string error = [] {
    WSADATA data{};
    const int rc = WSAStartup(MAKEWORD(2, 2), &data);
    return rc == 0 ? std::string() : "WSAStartup: " + os_error(rc);
  }();
  return error;
}

struct AddrInfoFree {
  void operator()(ADDRINFOW* list) const { FreeAddrInfoW(list); }
};

int poll_ms(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) {
    return 0;
  }
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// Waits for `events` on the socket until the deadline: 1 ready (also for an error or hang-up,
// which the next call reports), 0 timed out, -1 error (WSAGetLastError set).
int wait_for(SOCKET s, short events, Clock::time_point deadline) {
  WSAPOLLFD p{};
  p.fd = s;
  p.events = events;
  const int r = WSAPoll(&p, 1, poll_ms(deadline));
  return r == SOCKET_ERROR ? -1 : (r == 0 ? 0 : 1);
}

bool set_non_blocking(SOCKET s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

DWORD clamp_ms(std::chrono::milliseconds limit) {
  return static_cast<DWORD>(std::clamp<long long>(limit.count(), 1, MAXDWORD - 1));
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
    closesocket(socket_of(handle_));
    handle_ = invalid_handle;
  }
}

std::expected<Stream, std::string> Stream::connect(std::string_view address) {
  auto parts = split_host_port(address);
  if (!parts) {
    return std::unexpected(parts.error());
  }
  if (!winsock_error().empty()) {
    return std::unexpected(winsock_error());
  }
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOW* raw = nullptr;
  const std::wstring host = win::to_utf16(parts->host);
  const std::wstring port = win::to_utf16(parts->port);
  const int rc = GetAddrInfoW(host.c_str(), port.c_str(), &hints, &raw);
  if (rc != 0) {
    return std::unexpected("failed to look up address information: " + os_error(rc));
  }
  const std::unique_ptr<ADDRINFOW, AddrInfoFree> list(raw);
  std::string error = "could not resolve to any addresses";
  for (const ADDRINFOW* a = list.get(); a != nullptr; a = a->ai_next) {
    const SOCKET s = WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      error = last_error();
      continue;
    }
    Stream stream(static_cast<std::uintptr_t>(s));
    if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
      error = "connect to " + std::string(address) + ": " + last_error();
      continue;
    }
    if (!set_non_blocking(s)) {
      error = "connect to " + std::string(address) + ": " + last_error();
      continue;
    }
    return stream;
  }
  return std::unexpected(error);
}

std::expected<void, std::string> Stream::set_no_delay() {
  const BOOL one = TRUE;
  if (setsockopt(socket_of(handle_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                 sizeof one) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<void, std::string> Stream::set_receive_timeout(std::chrono::milliseconds limit) {
  const DWORD ms = clamp_ms(limit);
  if (setsockopt(socket_of(handle_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms),
                 sizeof ms) != 0) {
    return std::unexpected(last_error());
  }
  receive_timeout_ = limit;
  return {};
}

std::expected<std::size_t, ReceiveError> Stream::receive(std::span<char> buffer) {
  if (handle_ == invalid_handle) {
    return std::unexpected(ReceiveError{false, os_error(WSAENOTSOCK)});
  }
  const SOCKET s = socket_of(handle_);
  const int ready = wait_for(s, POLLRDNORM, Clock::now() + receive_timeout_);
  if (ready < 0) {
    return std::unexpected(ReceiveError{false, last_error()});
  }
  if (ready == 0) {
    return std::unexpected(ReceiveError{true, {}});
  }
  const int want = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
  const int n = recv(s, buffer.data(), want, 0);
  if (n >= 0) {
    return static_cast<std::size_t>(n);
  }
  const int code = WSAGetLastError();
  if (code == WSAEWOULDBLOCK || code == WSAETIMEDOUT) {
    return std::unexpected(ReceiveError{true, {}});
  }
  if (code == WSAESHUTDOWN) {
    return 0;  // shut down locally: reads as a closed connection, as on POSIX
  }
  return std::unexpected(ReceiveError{false, os_error(code)});
}

std::expected<void, std::string> Stream::send_all(std::span<const char> data,
                                                  std::chrono::milliseconds limit) {
  if (handle_ == invalid_handle) {
    return std::unexpected(os_error(WSAENOTSOCK));
  }
  const SOCKET s = socket_of(handle_);
  const DWORD ms = clamp_ms(limit);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  const auto deadline = Clock::now() + limit;
  while (!data.empty()) {
    const int ready = wait_for(s, POLLWRNORM, deadline);
    if (ready < 0) {
      return std::unexpected(last_error());
    }
    if (ready == 0) {
      return std::unexpected("send timed out after " + std::to_string(limit.count()) + " ms");
    }
    const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
    const int n = ::send(s, data.data(), chunk, 0);
    if (n == SOCKET_ERROR) {
      const int code = WSAGetLastError();
      if (code == WSAEWOULDBLOCK || code == WSAEINTR) {
        continue;
      }
      return std::unexpected(os_error(code));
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
    ::shutdown(socket_of(handle_), SD_BOTH);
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
    closesocket(socket_of(handle_));
    handle_ = Stream::invalid_handle;
  }
}

std::expected<Listener, std::string> Listener::bind_loopback(std::uint16_t port) {
  if (!winsock_error().empty()) {
    return std::unexpected(winsock_error());
  }
  const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    return std::unexpected("socket: " + last_error());
  }
  Listener l;
  l.handle_ = static_cast<std::uintptr_t>(s);
  // Windows' SO_REUSEADDR would let another process take the port over; exclusive use instead.
  const BOOL one = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return std::unexpected("bind: " + last_error());
  }
  if (::listen(s, 16) != 0) {
    return std::unexpected("listen: " + last_error());
  }
  int len = sizeof sa;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return std::unexpected("getsockname: " + last_error());
  }
  l.port_ = ntohs(sa.sin_port);
  return l;
}

std::expected<Stream, std::string> Listener::accept(std::chrono::milliseconds limit) {
  const SOCKET s = socket_of(handle_);
  const int ready = wait_for(s, POLLRDNORM, Clock::now() + limit);
  if (ready < 0) {
    return std::unexpected("accept: " + last_error());
  }
  if (ready == 0) {
    return std::unexpected(std::string("accept: timed out"));
  }
  const SOCKET c = ::accept(s, nullptr, nullptr);
  if (c == INVALID_SOCKET) {
    return std::unexpected("accept: " + last_error());
  }
  Stream stream(static_cast<std::uintptr_t>(c));
  SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
  if (!set_non_blocking(c)) {
    return std::unexpected("accept: " + last_error());
  }
  return stream;
}

}  // namespace platform::net

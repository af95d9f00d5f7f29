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

#include "platform/net_os.hpp"
#include "platform/text_win.hpp"

namespace platform::net::os {
namespace {

SOCKET socket_of(std::uintptr_t handle) {
  return static_cast<SOCKET>(handle);
}

const ADDRINFOW* entry_of(Address entry) {
  return static_cast<const ADDRINFOW*>(entry);
}

std::string os_error(int code) {
  return win::error_text(static_cast<std::uint32_t>(code));
}

bool set_non_blocking(SOCKET s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

DWORD clamp_ms(std::chrono::milliseconds limit) {
  return static_cast<DWORD>(std::clamp<long long>(limit.count(), 1, MAXDWORD - 1));
}

}  // namespace

// WSAStartup once for the process; WSACleanup is never called, as sockets may be in use on other
// threads until the process ends. The error is the start-up failure, kept for every caller.
const std::string& start_error() {
  static const std::string error = [] {
    WSADATA data{};
    const int rc = WSAStartup(MAKEWORD(2, 2), &data);
    return rc == 0 ? std::string() : "WSAStartup: " + os_error(rc);
  }();
  return error;
}

std::string last_error() {
  return os_error(WSAGetLastError());
}

std::string not_open_error() {
  return os_error(WSAENOTSOCK);
}

void close_handle(std::uintptr_t handle) {
  closesocket(socket_of(handle));
}

void shutdown_both(std::uintptr_t handle) {
  ::shutdown(socket_of(handle), SD_BOTH);
}

int wait_for(std::uintptr_t handle, Wait what, Clock::time_point deadline) {
  WSAPOLLFD p{};
  p.fd = socket_of(handle);
  p.events = what == Wait::read ? POLLRDNORM : POLLWRNORM;
  const int r = WSAPoll(&p, 1, poll_ms(deadline));
  return r == SOCKET_ERROR ? -1 : (r == 0 ? 0 : 1);
}

std::expected<AddressList, std::string> resolve(const std::string& host, const std::string& port) {
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOW* raw = nullptr;
  const std::wstring host16 = win::to_utf16(host);
  const std::wstring port16 = win::to_utf16(port);
  const int rc = GetAddrInfoW(host16.c_str(), port16.c_str(), &hints, &raw);
  if (rc != 0) {
    return std::unexpected(os_error(rc));
  }
  return AddressList(raw, [](const void* list) {
    FreeAddrInfoW(static_cast<ADDRINFOW*>(const_cast<void*>(list)));
  });
}

Address first(const AddressList& list) {
  return list.get();
}

Address next(Address entry) {
  return entry_of(entry)->ai_next;
}

std::expected<std::uintptr_t, std::string> open_socket(Address entry) {
  const ADDRINFOW* a = entry_of(entry);
  const SOCKET s = WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    return std::unexpected(last_error());
  }
  return static_cast<std::uintptr_t>(s);
}

std::expected<void, std::string> connect_socket(std::uintptr_t handle, Address entry) {
  const ADDRINFOW* a = entry_of(entry);
  const SOCKET s = socket_of(handle);
  if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0 || !set_non_blocking(s)) {
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<void, std::string> set_no_delay(std::uintptr_t handle) {
  const BOOL one = TRUE;
  if (setsockopt(socket_of(handle), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                 sizeof one) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<void, std::string> set_receive_timeout(std::uintptr_t handle,
                                                     std::chrono::milliseconds limit) {
  const DWORD ms = clamp_ms(limit);
  if (setsockopt(socket_of(handle), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms),
                 sizeof ms) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<std::size_t, ReceiveError> receive_some(std::uintptr_t handle,
                                                      std::span<char> buffer) {
  const int want = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
  const int n = recv(socket_of(handle), buffer.data(), want, 0);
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

void prepare_send(std::uintptr_t handle, std::chrono::milliseconds limit) {
  const DWORD ms = clamp_ms(limit);
  setsockopt(socket_of(handle), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms),
             sizeof ms);
}

std::expected<std::optional<std::size_t>, std::string> send_some(std::uintptr_t handle,
                                                                 std::span<const char> data) {
  const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
  const int n = ::send(socket_of(handle), data.data(), chunk, 0);
  if (n == SOCKET_ERROR) {
    const int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK || code == WSAEINTR) {
      return std::nullopt;
    }
    return std::unexpected(os_error(code));
  }
  return static_cast<std::size_t>(n);
}

std::expected<std::uintptr_t, std::string> open_listen_socket() {
  const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    return std::unexpected(last_error());
  }
  return static_cast<std::uintptr_t>(s);
}

void set_port_reuse(std::uintptr_t handle) {
  // Windows' SO_REUSEADDR would let another process take the port over; exclusive use instead.
  const BOOL one = TRUE;
  setsockopt(socket_of(handle), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char*>(&one), sizeof one);
}

std::expected<void, std::string> bind_loopback(std::uintptr_t handle, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket_of(handle), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<void, std::string> listen(std::uintptr_t handle, int backlog) {
  if (::listen(socket_of(handle), backlog) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<std::uint16_t, std::string> local_port(std::uintptr_t handle) {
  sockaddr_in sa{};
  int len = sizeof sa;
  if (::getsockname(socket_of(handle), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return std::unexpected(last_error());
  }
  return ntohs(sa.sin_port);
}

std::expected<std::uintptr_t, std::string> accept_one(std::uintptr_t handle) {
  const SOCKET c = ::accept(socket_of(handle), nullptr, nullptr);
  if (c == INVALID_SOCKET) {
    return std::unexpected(last_error());
  }
  SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
  if (!set_non_blocking(c)) {
    const std::string error = last_error();
    closesocket(c);
    return std::unexpected(error);
  }
  return static_cast<std::uintptr_t>(c);
}

}  // namespace platform::net::os

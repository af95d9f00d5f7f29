#pragma once
// TCP streams for the pool connection (and a loopback listener for tests and tools).
//
// Ownership: a Stream or Listener owns its socket handle and closes it when destroyed; both are
// move-only. Threads: one object is used by one thread at a time; distinct objects are
// independent. Writes never raise SIGPIPE. Error texts name the failed step and the system's
// reason ("connect to 127.0.0.1:3111: Connection refused").

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace platform::net {

// Why a receive returned no bytes.
struct ReceiveError {
  bool timed_out = false;  // the receive time-out passed with nothing to read
  std::string text;        // the system's error text when not timed_out
};

class Stream {
 public:
  Stream() = default;  // not connected; every operation on it fails
  ~Stream();
  Stream(Stream&& other) noexcept;
  Stream& operator=(Stream&& other) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Resolves `address` ("host:port", "[v6]:port") with the system resolver and tries the
  // addresses in the resolver's order with a blocking connect; the first that connects wins.
  // Errors: the resolver's text; "could not resolve to any addresses"; the last connect error.
  [[nodiscard]] static std::expected<Stream, std::string> connect(std::string_view address);

  // Sends every segment at once (TCP_NODELAY).
  [[nodiscard]] std::expected<void, std::string> set_no_delay();
  // Longest wait of one receive() call (also set as the socket's own receive time-out).
  [[nodiscard]] std::expected<void, std::string> set_receive_timeout(
      std::chrono::milliseconds limit);

  // Reads at most buffer.size() bytes. 0 means the peer closed the connection (or it was shut
  // down). Waits at most the receive time-out, then reports timed_out.
  [[nodiscard]] std::expected<std::size_t, ReceiveError> receive(std::span<char> buffer);

  // Writes every byte of data, waiting at most `limit` in total for the peer to take them.
  // A peer that stops reading gives "send timed out after {} ms"; a send that
  // takes zero bytes gives "failed to write whole buffer"; otherwise the socket error.
  [[nodiscard]] std::expected<void, std::string> send_all(std::span<const char> data,
                                                          std::chrono::milliseconds limit);

  // Shuts both directions down; a later receive() returns 0. Safe on a closed stream.
  void shutdown();

 private:
  static constexpr std::uintptr_t invalid_handle = ~std::uintptr_t{0};
  explicit Stream(std::uintptr_t handle) : handle_(handle) {}
  void close();
  friend class Listener;

  std::uintptr_t handle_ = invalid_handle;
  std::chrono::milliseconds receive_timeout_{10};
};

// A listening TCP socket on 127.0.0.1.
class Listener {
 public:
  Listener() = default;
  ~Listener();
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds 127.0.0.1:port (0 picks a free port) and listens.
  [[nodiscard]] static std::expected<Listener, std::string> bind_loopback(std::uint16_t port = 0);
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Waits at most `limit` for one connection.
  [[nodiscard]] std::expected<Stream, std::string> accept(std::chrono::milliseconds limit);

 private:
  void close();
  std::uintptr_t handle_ = Stream::invalid_handle;
  std::uint16_t port_ = 0;
};

// Splits "host:port" or "[v6 address]:port" into host and port texts; nothing when malformed.
struct HostPort {
  std::string host;
  std::string port;
};
[[nodiscard]] std::expected<HostPort, std::string> split_host_port(std::string_view address);

}  // namespace platform::net

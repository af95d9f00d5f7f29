#pragma once
// The socket calls that differ between POSIX and WinSock, one small function each. net.cpp holds
// everything else (the waits' bookkeeping, the send loop, trying the resolver's addresses in
// order, the error texts) and is the only user of this header. Handles are those of net.hpp.
// Error texts are the system's own; the caller adds the step's name. Any thread may call.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/net.hpp"

namespace platform::net::os {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for a poll call, rounded up so a short wait still waits;
// 0 once the deadline has passed. Shared by both forms.
[[nodiscard]] int poll_ms(Clock::time_point deadline);

// Empty once the socket layer is usable, else why it is not (the same text for every call).
[[nodiscard]] const std::string& start_error();
// The text of the error the last failed socket call on this thread left behind.
[[nodiscard]] std::string last_error();
// The text of the system's error for an operation on a stream that is not open.
[[nodiscard]] std::string not_open_error();

void close_handle(std::uintptr_t handle);
void shutdown_both(std::uintptr_t handle);

enum class Wait { read, write };
// Waits until the handle is ready (or has an error or hang-up the next call reports) or the
// deadline passes: 1 ready, 0 timed out, -1 error (last_error() tells why).
[[nodiscard]] int wait_for(std::uintptr_t handle, Wait what, Clock::time_point deadline);

// The resolver's list for host and port, owned; entries are opaque to net.cpp.
using Address = const void*;
using AddressList = std::unique_ptr<const void, void (*)(const void*)>;
[[nodiscard]] std::expected<AddressList, std::string> resolve(const std::string& host,
                                                              const std::string& port);
[[nodiscard]] Address first(const AddressList& list);
[[nodiscard]] Address next(Address entry);  // nullptr after the last
// A socket for the entry's family, not inherited by child processes.
[[nodiscard]] std::expected<std::uintptr_t, std::string> open_socket(Address entry);
// A blocking connect to the entry; the connected socket is left as receive() and send_all()
// expect it.
[[nodiscard]] std::expected<void, std::string> connect_socket(std::uintptr_t handle, Address entry);

[[nodiscard]] std::expected<void, std::string> set_no_delay(std::uintptr_t handle);
[[nodiscard]] std::expected<void, std::string> set_receive_timeout(std::uintptr_t handle,
                                                                   std::chrono::milliseconds limit);

// One receive from a handle that poll found readable: the byte count (0 at end of stream), or
// timed_out when there was nothing to read after all.
[[nodiscard]] std::expected<std::size_t, ReceiveError> receive_some(std::uintptr_t handle,
                                                                    std::span<char> buffer);
// Called once before a send_all() loop with its whole limit.
void prepare_send(std::uintptr_t handle, std::chrono::milliseconds limit);
// One send that does not wait: the bytes taken (0 when none were), nothing when it should just be
// tried again after the next wait (interrupted, or the send buffer is full), or the error.
[[nodiscard]] std::expected<std::optional<std::size_t>, std::string> send_some(
    std::uintptr_t handle, std::span<const char> data);

// An IPv4 TCP socket for the listener, not inherited by child processes.
[[nodiscard]] std::expected<std::uintptr_t, std::string> open_listen_socket();
// Keeps the port for this socket alone where the system allows (best effort, no error).
void set_port_reuse(std::uintptr_t handle);
[[nodiscard]] std::expected<void, std::string> bind_loopback(std::uintptr_t handle,
                                                             std::uint16_t port);
[[nodiscard]] std::expected<void, std::string> listen(std::uintptr_t handle, int backlog);
[[nodiscard]] std::expected<std::uint16_t, std::string> local_port(std::uintptr_t handle);
// Takes one pending connection (the listener was found readable); the new socket is not
// inherited and is left as receive() and send_all() expect it. Closed again on failure.
[[nodiscard]] std::expected<std::uintptr_t, std::string> accept_one(std::uintptr_t handle);

}  // namespace platform::net::os

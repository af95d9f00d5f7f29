#pragma once
// Owners of Win32 handles, and the start of a child with given standard handles, shared by the
// Win32 forms of the platform layer that start child processes. Used on Windows only.
#include <windows.h>

#include <expected>
#include <string>
#include <vector>

namespace platform::win {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) noexcept : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() noexcept {
    if (h_ != nullptr) {
      CloseHandle(h_);
      h_ = nullptr;
    }
  }
  [[nodiscard]] HANDLE get() const noexcept { return h_; }
  // Hands the handle over to the caller, who closes it.
  [[nodiscard]] HANDLE release() noexcept {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  [[nodiscard]] HANDLE* out() noexcept {
    reset();
    return &h_;
  }
  explicit operator bool() const noexcept { return h_ != nullptr; }

 private:
  HANDLE h_ = nullptr;
};

// Starts `program` with `arguments` (UTF-8, quoted by the C runtime's rule), no console window,
// the caller's environment and folder, and exactly `input`, `output` and `error` (inheritable
// handles; one may serve twice) as its standard handles: no other handle of the process reaches
// it, whatever other threads make inheritable meanwhile. The error is the system's text.
[[nodiscard]] std::expected<PROCESS_INFORMATION, std::string> start_with_std_handles(
    const std::wstring& program, const std::vector<std::string>& arguments, HANDLE input,
    HANDLE output, HANDLE error);

}  // namespace platform::win

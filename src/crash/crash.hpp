#pragma once
// The crash report's one line, built with no heap, no lock and no formatting library: the
// report runs in a process whose state is unknown (the heap or a lock may be what is broken).
// Everything here works on the caller's stack and may run on several threads at once. The
// platform layer (platform/crash.hpp) gathers the facts from the system and writes the line.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace crash {

inline constexpr std::size_t LINE_CAPACITY = 512;
inline constexpr std::string_view PREFIX = "kyv-miner: crashed - ";

// A line of at most LINE_CAPACITY bytes; every byte beyond that is silently dropped.
class Line {
 public:
  constexpr void put(char c) noexcept {
    if (size_ < LINE_CAPACITY) {
      bytes_[size_++] = c;
    }
  }
  constexpr void append(std::string_view text) noexcept {
    for (const char c : text) {
      put(c);
    }
  }
  // `digits` uppercase hexadecimal digits of `value`, most significant first.
  constexpr void append_hex(std::uint64_t value, int digits) noexcept {
    constexpr char HEX[] = "0123456789ABCDEF";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
      put(HEX[(value >> shift) & 0xF]);
    }
  }
  [[nodiscard]] constexpr const char* data() const noexcept { return bytes_; }
  [[nodiscard]] constexpr std::size_t size() const noexcept { return size_; }
  [[nodiscard]] constexpr std::string_view view() const noexcept { return {bytes_, size_}; }

 private:
  char bytes_[LINE_CAPACITY] = {};
  std::size_t size_ = 0;
};

// The name of a Windows exception code; "exception" for codes without one.
[[nodiscard]] std::string_view exception_name(std::uint32_t code) noexcept;

// The text before a faulting data address, by an access violation's first parameter:
// 0 " reading 0x", 1 " writing 0x", 8 " executing 0x", anything else " at 0x".
[[nodiscard]] std::string_view access_text(std::uint64_t kind) noexcept;

inline constexpr std::uint64_t ACCESS_READ = 0;
inline constexpr std::uint64_t ACCESS_WRITE = 1;
inline constexpr std::uint64_t ACCESS_EXECUTE = 8;
inline constexpr std::uint64_t ACCESS_UNKNOWN = 2;

// The module that holds the faulting instruction: its file name as printable ASCII and the
// address it is loaded at.
struct Module {
  std::string_view file_name;
  std::uint64_t base = 0;
};

// What the Windows filter takes from the exception record.
struct ExceptionFacts {
  std::uint32_t code = 0;
  std::uint32_t parameter_count = 0;  // of the record; only the first two are kept
  std::uint64_t parameters[2] = {0, 0};
  std::uint64_t address = 0;  // of the faulting instruction
};

// The Windows line, ending in CR LF (both subject to the capacity):
// "kyv-miner: crashed - {name} (0x{code:8}){access detail}{ in {module}+0x{offset} | at 0x{16}}"
// `facts` null gives "kyv-miner: crashed - unknown exception"; `module` null the address form.
void build_exception_line(Line& line, const ExceptionFacts* facts, const Module* module) noexcept;

// What the POSIX handler takes from the signal: the same names as Windows, the signal's own
// name in place of the exception code.
struct SignalFacts {
  std::string_view name;         // "access violation", "illegal instruction", ...
  std::string_view signal_name;  // "SIGSEGV", ...
  bool has_data_address = false;
  std::uint64_t access = ACCESS_UNKNOWN;  // an ACCESS_* value
  std::uint64_t data_address = 0;
  bool has_instruction = false;
  std::uint64_t instruction = 0;
};

// "kyv-miner: crashed - {name} ({signal}){access detail}{ in {module}+0x{offset} | at 0x{16}}"
// and a line feed; the location part only when the instruction address is known.
void build_signal_line(Line& line, const SignalFacts& facts, const Module* module) noexcept;

// Copies the file name of `path` (the units after the last `separator`, or all of them) into
// `out` one unit a byte, each unit of 128 or more as '?'; returns the bytes written (at most
// `capacity`).
template <class Unit>
constexpr std::size_t ascii_file_name(const Unit* path, std::size_t length, Unit separator,
                                      char* out, std::size_t capacity) noexcept {
  std::size_t start = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (path[i] == separator) {
      start = i + 1;
    }
  }
  std::size_t written = 0;
  for (std::size_t i = start; i < length && written < capacity; ++i) {
    const auto unit = static_cast<std::uint32_t>(path[i]);
    out[written++] = unit < 128 ? static_cast<char>(unit) : '?';
  }
  return written;
}

}  // namespace crash

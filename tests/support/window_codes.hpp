#pragma once
// Window codes for test tables: lists written as plain numbers, and codes shown as their stored
// number with their name in failure messages.

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <vector>

#include "tuning/window_code.hpp"

namespace testing_support {

inline std::vector<tuning::WindowCode> codes(std::initializer_list<std::uint32_t> list) {
  std::vector<tuning::WindowCode> out;
  for (const std::uint32_t code : list) {
    out.emplace_back(code);
  }
  return out;
}

}  // namespace testing_support

namespace tuning {

// Found by GoogleTest's printer through the argument's namespace.
inline void PrintTo(WindowCode window, std::ostream* out) {
  *out << window.code() << " (" << name(window) << ")";
}

}  // namespace tuning

// The names of window codes.
#include "tuning/window_code.hpp"

namespace tuning {

std::string name(WindowCode window) {
  if (window.signed_digits()) {
    // Appended rather than "s" + text, which GCC 12 misreads as an overlapping copy.
    std::string text = "s";
    text += std::to_string(window.bits());
    return text;
  }
  return std::to_string(window.code());
}

}  // namespace tuning

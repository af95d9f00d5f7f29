#include "text/number.hpp"

#include <charconv>
#include <system_error>

namespace text {

std::string format_fixed(double x, int decimals) {
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
  if (r.ec != std::errc{}) {
    return "nan";
  }
  return std::string(buf, r.ptr);
}

std::string format_scientific(double x, int decimals) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, decimals);
  if (r.ec != std::errc{}) {
    return "nan";
  }
  std::string text(buf, r.ptr);
  const auto e = text.find('e');
  if (e == std::string::npos) {
    return text;  // inf or nan
  }
  // to_chars writes "e-02" / "e+03"; the miner's form is "e-2" / "e3".
  std::string exponent = text.substr(e + 1);
  bool negative = false;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negative = exponent[0] == '-';
    exponent.erase(0, 1);
  }
  const auto digit = exponent.find_first_not_of('0');
  exponent = digit == std::string::npos ? "0" : exponent.substr(digit);
  if (exponent == "0") {
    negative = false;
  }
  return text.substr(0, e + 1) + (negative ? "-" : "") + exponent;
}

}  // namespace text

#pragma once
// Numbers as the miner and its application show them, independent of the locale ("." as the
// decimal point). Pure functions, callable from any thread.

#include <string>

namespace text {

// `x` with exactly `decimals` decimals; ties follow std::to_chars. "nan" if it cannot be written.
[[nodiscard]] std::string format_fixed(double x, int decimals);

// Scientific notation: mantissa with `decimals` decimals, "e", the exponent with a minus sign
// only when negative and no leading zeros ("1.23e-2", "5.0e-5", "2.00e3").
[[nodiscard]] std::string format_scientific(double x, int decimals);

}  // namespace text

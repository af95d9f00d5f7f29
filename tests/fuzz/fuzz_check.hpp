#pragma once
// What the fuzz targets check: a failed check reports where and aborts, which libFuzzer records
// as a crash with the input that caused it.

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)

// One line (no line feed, no carriage return) that a strict JSON parser accepts; its value.
inline nlohmann::json check_json_line(std::string_view line) {
  FUZZ_CHECK(line.find('\n') == std::string_view::npos);
  FUZZ_CHECK(line.find('\r') == std::string_view::npos);
  auto value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!value.is_discarded());
  return value;
}

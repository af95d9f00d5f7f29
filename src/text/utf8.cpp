#include "text/utf8.hpp"

#include <cstdint>

namespace text {

Utf8Step utf8_step(std::string_view bytes, std::size_t at) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) {
    return {1, true};
  }
  // How many bytes follow the lead, and the range its first follower may take: the narrower
  // ranges exclude overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
  const std::size_t length = utf8_lead_length(bytes[at]);
  if (length == 0) {
    return {1, false};
  }
  const std::size_t need = length - 1;
  const std::uint8_t low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  const std::uint8_t high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  for (std::size_t k = 1; k <= need; ++k) {
    if (at + k >= bytes.size()) {
      return {k, false};
    }
    const std::uint8_t c = byte(at + k);
    if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) {
      return {k, false};
    }
  }
  return {need + 1, true};
}

char32_t utf8_decode_at(std::string_view bytes, std::size_t at, std::size_t& length) noexcept {
  const Utf8Step step = utf8_step(bytes, at);
  length = step.length;
  if (!step.valid) {
    return 0xFFFD;
  }
  const auto byte = [&](std::size_t i) {
    return char32_t{static_cast<std::uint8_t>(bytes[at + i])};
  };
  switch (step.length) {
    case 1:
      return byte(0);
    case 2:
      return ((byte(0) & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
    case 3:
      return ((byte(0) & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
    default:
      return ((byte(0) & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) | ((byte(2) & 0x3Fu) << 6) |
             (byte(3) & 0x3Fu);
  }
}

char32_t utf8_decode_surrogates_at(std::string_view bytes, std::size_t at,
                                   std::size_t& length) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[at + i]); };
  if (byte(0) == 0xED && at + 2 < bytes.size() && byte(1) >= 0xA0 && byte(1) <= 0xBF &&
      is_utf8_continuation(bytes[at + 2])) {
    length = 3;
    return 0xD000u | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
  }
  const char32_t code_point = utf8_decode_at(bytes, at, length);
  if (code_point == 0xFFFD && !utf8_step(bytes, at).valid) {
    length = 0;
    return 0;
  }
  return code_point;
}

void append_utf8(std::string& out, char32_t code_point) {
  const auto put = [&](char32_t bits) { out.push_back(static_cast<char>(bits)); };
  if (code_point < 0x80) {
    put(code_point);
  } else if (code_point < 0x800) {
    put(0xC0 | (code_point >> 6));
    put(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    put(0xE0 | (code_point >> 12));
    put(0x80 | ((code_point >> 6) & 0x3F));
    put(0x80 | (code_point & 0x3F));
  } else {
    put(0xF0 | (code_point >> 18));
    put(0x80 | ((code_point >> 12) & 0x3F));
    put(0x80 | ((code_point >> 6) & 0x3F));
    put(0x80 | (code_point & 0x3F));
  }
}

std::string valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const Utf8Step step = utf8_step(bytes, at);
    if (step.valid) {
      out.append(bytes.substr(at, step.length));
    } else {
      out += REPLACEMENT_CHARACTER;
    }
    at += step.length;
  }
  return out;
}

bool is_utf8(std::string_view bytes) noexcept {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const Utf8Step step = utf8_step(bytes, at);
    if (!step.valid) {
      return false;
    }
    at += step.length;
  }
  return true;
}

}  // namespace text

// UTF-8 from outside: what is well-formed, what one replacement stands for, and code points.
#include <gtest/gtest.h>

#include <string>

#include "text/utf8.hpp"

namespace {

const std::string R = "\xEF\xBF\xBD";

TEST(Utf8, InvalidSubpartsBecomeOneReplacementEach) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},          // euro sign
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // emoji
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the last code point
      {"a\xFFz", "a" + R + "z"},
      {"a\x80z", "a" + R + "z"},            // a lone continuation byte
      {"\xE2\x82", R},                      // truncated at the end: one replacement
      {"\xE2\x82x", R + "x"},               // broken in the middle: one replacement
      {"\xF0\x9F\x98", R},                  // a cut four-byte sequence
      {"\xC0\xAF", R + R},                  // overlong lead byte
      {"\xE0\x80\x80", R + R + R},          // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF5\x80\x80\x80", R + R + R + R},  // no lead byte at all
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    const std::string shown = ::testing::PrintToString(c.in);
    EXPECT_EQ(text::valid_utf8(c.in), c.want) << shown;
    // Valid text comes back unchanged, and what comes back is always valid.
    EXPECT_EQ(text::is_utf8(c.in), c.in == c.want) << shown;
    EXPECT_TRUE(text::is_utf8(text::valid_utf8(c.in))) << shown;
  }
}

TEST(Utf8, IsUtf8AcceptsWellFormedTextOnly) {
  EXPECT_TRUE(text::is_utf8(""));
  EXPECT_TRUE(text::is_utf8("ascii"));
  EXPECT_TRUE(text::is_utf8("\xC3\xA9\xE2\x82\xAC\xF4\x8F\xBF\xBF"));
  for (const char* bad : {"\x80", "\xC3", "\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80",
                          "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF"}) {
    EXPECT_FALSE(text::is_utf8(bad)) << ::testing::PrintToString(std::string(bad));
  }
}

TEST(Utf8, StepsAndCodePoints) {
  struct Case {
    std::string bytes;
    std::size_t at;
    std::size_t length;
    bool valid;
    char32_t code_point;
  };
  const Case cases[] = {
      {"A", 0, 1, true, U'A'},
      {"x\xC3\xA9", 1, 2, true, 0xE9},
      {"\xE2\x82\xAC", 0, 3, true, 0x20AC},
      {"\xF0\x9F\x98\x80", 0, 4, true, 0x1F600},
      {"\xE2\x82x", 0, 2, false, 0xFFFD},  // the maximal subpart: lead and one follower
      {"\xE2\x82", 0, 2, false, 0xFFFD},
      {"\xED\xA0\x80", 0, 1, false, 0xFFFD},  // the follower is out of the lead's range
      {"\x80\x80", 1, 1, false, 0xFFFD},
  };
  for (const Case& c : cases) {
    const std::string shown = ::testing::PrintToString(c.bytes);
    const text::Utf8Step step = text::utf8_step(c.bytes, c.at);
    EXPECT_EQ(step.length, c.length) << shown;
    EXPECT_EQ(step.valid, c.valid) << shown;
    std::size_t length = 0;
    EXPECT_EQ(text::utf8_decode_at(c.bytes, c.at, length), c.code_point) << shown;
    EXPECT_EQ(length, c.length) << shown;
  }
}

// The form of text that came from UTF-16: a lone surrogate's three bytes read and written, all
// else as well-formed UTF-8, and length 0 where nothing readable starts.
TEST(Utf8, SurrogateFormsReadAndWritten) {
  struct Case {
    std::string bytes;
    std::size_t length;
    char32_t code_point;
  };
  const Case cases[] = {
      {"A", 1, U'A'},
      {"\xC3\xA9", 2, U'\u00E9'},
      {"\xEF\xBF\xBD", 3, 0xFFFD},  // a real replacement character is read as one
      {"\xED\x9F\xBF", 3, 0xD7FF},  // the last code point before the surrogates
      {"\xED\xA0\x80", 3, 0xD800},  // the first high surrogate
      {"\xED\xBF\xBF", 3, 0xDFFF},  // the last low surrogate
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xED\xA0", 0, 0},  // a surrogate cut short
      {"\xED\xA0x", 0, 0},
      {"\xE0\x80\x80", 0, 0},      // overlong
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\x80", 0, 0},
  };
  for (const Case& c : cases) {
    const std::string shown = ::testing::PrintToString(c.bytes);
    std::size_t length = 99;
    EXPECT_EQ(text::utf8_decode_surrogates_at(c.bytes, 0, length), c.code_point) << shown;
    EXPECT_EQ(length, c.length) << shown;
    if (c.length != 0) {
      std::string written;
      text::append_utf8(written, c.code_point);
      EXPECT_EQ(written, c.bytes.substr(0, c.length)) << shown;
    }
  }
}

}  // namespace

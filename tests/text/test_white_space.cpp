// Unicode white space: which code points it holds, and trimming at both ends.
#include <gtest/gtest.h>

#include <string>

#include "text/white_space.hpp"

namespace {

TEST(WhiteSpace, HoldsTheWhiteSpacePropertyOnly) {
  for (const char32_t c :
       {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
        U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(text::is_white_space(c)) << static_cast<unsigned>(c);
  }
  // Neighbours of the ranges, and look-alikes without the property (zero width space, BOM).
  for (const char32_t c : {U'\x08', U'\x0E', U'\x1F', U'!', U'\u0084', U'\u0086', U'\u1FFF',
                           U'\u200B', U'\u2027', U'\u202A', U'\u2060', U'\uFEFF', U'\uFFFD'}) {
    EXPECT_FALSE(text::is_white_space(c)) << static_cast<unsigned>(c);
  }
}

TEST(WhiteSpace, TrimsBothEndsAndStopsAtAnythingElse) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\u00a0\u2028 x y\u3000\u0085", "x y"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is no white space
      {" \x80 ", "\x80"},                  // a stray continuation byte is kept, not skipped
      {"\xC2 ", "\xC2"},                   // a cut sequence before the space at the end
      {" \xE3\x80", "\xE3\x80"},           // a cut U+3000 is no white space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::trim_white_space(c.in), c.want) << c.in;
  }
}

}  // namespace

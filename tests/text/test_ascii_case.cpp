// Names compared with only the ASCII letters folded.
#include <gtest/gtest.h>

#include <string_view>

#include "text/ascii_case.hpp"

namespace {

TEST(AsciiCase, FoldsOnlyTheAsciiLetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"KYV_Pool", "kyv_pOOL", true},
      {"AZ", "az", true},
      {"kyv", "kyv ", false},           // the length counts
      {"@[", "`{", false},              // the neighbours of A..Z and a..z are not letters
      {"\xC3\x84", "\xC3\xA4", false},  // Ä and ä: no other letters fold
      {"\xC3\x84", "\xC3\x84", true},
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
      {std::string_view("a\0b", 3), "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::equal_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(text::equal_ignoring_ascii_case(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace

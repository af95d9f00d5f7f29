// UTF-16 <-> UTF-8 of the Win32 platform layer: lossless both ways for every UTF-16 string,
// lone surrogates included, and exact or replacing on ill-formed UTF-8.
#include <gtest/gtest.h>

#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <string>
#include <vector>

#include "platform/text_win.hpp"

namespace {

using platform::win::to_utf16;
using platform::win::to_utf16_exact;
using platform::win::to_utf8;

struct Pair {
  const char* label;
  std::wstring wide;
  std::string utf8;
};

TEST(WinText, Utf16AndUtf8RoundTrip) {
  const Pair cases[] = {
      {"empty", L"", ""},
      {"ascii", L"KYV_POOL=127.0.0.1:3111", "KYV_POOL=127.0.0.1:3111"},
      {"two bytes", L"caf\u00E9", "caf\xC3\xA9"},
      {"three bytes", L"\u20AC\uFFFF", "\xE2\x82\xAC\xEF\xBF\xBF"},
      {"surrogate pair", L"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
      {"highest code point", L"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF"},
      {"lone high surrogate", L"a\xD800z", "a\xED\xA0\x80z"},
      {"lone low surrogate", L"\xDC00", "\xED\xB0\x80"},
      {"pair in the wrong order", L"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80"},
      {"high surrogate at the end", L"x\xDBFF", "x\xED\xAF\xBF"},
      {"nul inside", std::wstring(L"a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_utf8(c.wide), c.utf8) << c.label;
    EXPECT_EQ(to_utf16(c.utf8), c.wide) << c.label;
    ASSERT_TRUE(to_utf16_exact(c.utf8).has_value()) << c.label;
    EXPECT_EQ(*to_utf16_exact(c.utf8), c.wide) << c.label;
  }
}

TEST(WinText, IllFormedUtf8IsRefusedOrReplaced) {
  struct Bad {
    const char* label;
    std::string utf8;
    std::wstring replaced;
  };
  const Bad cases[] = {
      {"truncated two-byte", "w\xC3", L"w\uFFFD"},
      {"stray continuation", "\x80x", L"\uFFFDx"},
      {"overlong slash", "\xC0\xAF", L"\uFFFD\uFFFD"},
      {"overlong three-byte", "\xE0\x80\xAF", L"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"invalid byte", "a\xFFz", L"a\uFFFDz"},
      {"truncated four-byte before ascii", "\xF0\x9F\x98!", L"\uFFFD\uFFFD\uFFFD!"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(to_utf16_exact(c.utf8).has_value()) << c.label;
    EXPECT_EQ(to_utf16(c.utf8), c.replaced) << c.label;
  }
}

TEST(WinText, ErrorTextsCarryTheSystemMessageAndTheCode) {
  const std::string text = platform::win::error_text(2);  // ERROR_FILE_NOT_FOUND
  EXPECT_TRUE(text.ends_with(" (os error 2)")) << text;
  EXPECT_GT(text.size(), std::string(" (os error 2)").size()) << text;
  EXPECT_EQ(text.find_first_not_of(" ."), 0u) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_EQ(platform::win::error_text(0x2FFFFFFF), "os error 805306367");
}

// The system's own reading of a command line, the one the miner's start-up uses.
std::vector<std::wstring> split(const std::wstring& command) {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(command.c_str(), &count);
  std::vector<std::wstring> args(argv, argv + (argv != nullptr ? count : 0));
  LocalFree(argv);
  return args;
}

TEST(WinText, QuotedArgumentsReadBackWhole) {
  struct Case {
    const char* label;
    std::wstring argument;
    std::wstring quoted;
  };
  const Case cases[] = {
      {"plain", L"--json", L"--json"},
      {"backslashes without a quote stay", L"C:\\dir\\", L"C:\\dir\\"},
      {"empty", L"", L"\"\""},
      {"space", L"a b", L"\"a b\""},
      {"tab", L"a\tb", L"\"a\tb\""},
      {"quote", L"a\"b", L"\"a\\\"b\""},
      {"backslashes before a quote double", L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},
      {"backslashes before the closing quote double", L"x y\\", L"\"x y\\\\\""},
      {"only quotes", L"\"\"", L"\"\\\"\\\"\""},
      {"looks like options", L"r --threads 1", L"\"r --threads 1\""},
      {"non-ASCII", L"caf\u00e9 \xD83D\xDE00", L"\"caf\u00e9 \xD83D\xDE00\""},
  };
  for (const Case& c : cases) {
    const std::wstring quoted = platform::win::quote_argument(c.argument);
    EXPECT_EQ(quoted, c.quoted) << c.label;
    // Between two other arguments, as on the miner's command line.
    const auto args = split(L"kyv-miner.exe --user " + quoted + L" --json");
    ASSERT_EQ(args.size(), 4u) << c.label;
    EXPECT_EQ(args[2], c.argument) << c.label;
    EXPECT_EQ(args[3], L"--json") << c.label;
  }
}

}  // namespace

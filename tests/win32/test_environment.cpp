// The Windows environment as the miner sees it through the platform layer: names compare
// ignoring case, an empty value is still a value, text survives as UTF-8, and what set_env stores
// is what the C runtime's getenv (which the command-line parser reads) sees too.
#include <windows.h>
// windows.h first: gtest pulls in parts of it with other settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <string>

#include "platform/process.hpp"

namespace {

bool in_snapshot(const std::string& name, const std::string& value) {
  const auto entries = platform::environment_snapshot();
  return std::any_of(entries.begin(), entries.end(),
                     [&](const auto& e) { return e.name == name && e.value == value; });
}

TEST(WinEnvironment, SetReadAndRemove) {
  struct Case {
    const char* label;
    std::string name;
    std::string value;
  };
  const Case cases[] = {
      {"ascii", "KYV_TEST_ASCII", "127.0.0.1:3111"},
      {"non-ascii text", "KYV_TEST_TEXT", "r\xC3\xA9seau \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"non-ascii name", "KYV_TEST_\xC3\x9F", "x"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::set_env(c.name, c.value).has_value()) << c.label;
    EXPECT_EQ(platform::get_env(c.name), c.value) << c.label;
    EXPECT_TRUE(in_snapshot(c.name, c.value)) << c.label;
    ASSERT_TRUE(platform::unset_env(c.name).has_value()) << c.label;
    EXPECT_EQ(platform::get_env(c.name), std::nullopt) << c.label;
    EXPECT_FALSE(in_snapshot(c.name, c.value)) << c.label;
  }
  EXPECT_TRUE(platform::unset_env("KYV_TEST_NEVER_SET").has_value());
}

TEST(WinEnvironment, LookupIgnoresLetterCase) {
  ASSERT_TRUE(platform::set_env("KYV_Test_Case", "v").has_value());
  EXPECT_EQ(platform::get_env("KYV_TEST_CASE"), "v");
  EXPECT_EQ(platform::get_env("kyv_test_case"), "v");
  ASSERT_TRUE(platform::unset_env("kyv_test_case").has_value());
  EXPECT_EQ(platform::get_env("KYV_Test_Case"), std::nullopt);
}

TEST(WinEnvironment, EmptyValueIsPresent) {
  ASSERT_TRUE(platform::set_env("KYV_TEST_EMPTY", "").has_value());
  EXPECT_EQ(platform::get_env("KYV_TEST_EMPTY"), std::string());
  ASSERT_TRUE(platform::unset_env("KYV_TEST_EMPTY").has_value());
  EXPECT_EQ(platform::get_env("KYV_TEST_EMPTY"), std::nullopt);
}

TEST(WinEnvironment, LongValueIsReadWhole) {
  const std::string value(5000, 'k');  // beyond the first read buffer
  ASSERT_TRUE(platform::set_env("KYV_TEST_LONG", value).has_value());
  EXPECT_EQ(platform::get_env("KYV_TEST_LONG"), value);
  ASSERT_TRUE(platform::unset_env("KYV_TEST_LONG").has_value());
}

TEST(WinEnvironment, CRuntimeSeesWhatWasSet) {
  ASSERT_TRUE(platform::set_env("KYV_TEST_CRT", "solo").has_value());
  const char* seen = std::getenv("KYV_TEST_CRT");
  ASSERT_NE(seen, nullptr);
  EXPECT_STREQ(seen, "solo");
  ASSERT_TRUE(platform::unset_env("KYV_TEST_CRT").has_value());
  EXPECT_EQ(std::getenv("KYV_TEST_CRT"), nullptr);
}

TEST(WinEnvironment, BytesThatAreNotTextAreRefused) {
  const auto set = platform::set_env("KYV_TEST_BYTES", "w\xC3");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error(), "setting KYV_TEST_BYTES: not valid UTF-8 text");
  EXPECT_EQ(platform::get_env("KYV_TEST_BYTES"), std::nullopt);
  // A lone surrogate is representable: it goes in and comes back in its three-byte form.
  const std::string lone = "w\xED\xA0\x80";
  ASSERT_TRUE(platform::set_env("KYV_TEST_BYTES", lone).has_value());
  EXPECT_EQ(platform::get_env("KYV_TEST_BYTES"), lone);
  ASSERT_TRUE(platform::unset_env("KYV_TEST_BYTES").has_value());
}

TEST(WinEnvironment, InvalidNamesGiveTheSystemsError) {
  const auto set = platform::set_env("KYV=BAD", "x");
  ASSERT_FALSE(set.has_value());
  EXPECT_TRUE(set.error().starts_with("setting KYV=BAD: ")) << set.error();
  EXPECT_FALSE(platform::set_env("", "x").has_value());
}

TEST(WinProcess, CommandLineAndProcessorCount) {
  const auto args = platform::command_line(0, nullptr);
  ASSERT_FALSE(args.empty());
  EXPECT_TRUE(args[0].ends_with(".exe")) << args[0];
  EXPECT_GE(platform::usable_processors(), 1u);
}

// "All cores" is what the process's affinity mask allows ("Set affinity", `start /affinity`),
// not the machine: narrowed, the count follows; widened again, it is back.
TEST(WinProcess, CountsOnlyTheProcessorsTheAffinityMaskAllows) {
  DWORD_PTR own = 0;
  DWORD_PTR system = 0;
  ASSERT_NE(GetProcessAffinityMask(GetCurrentProcess(), &own, &system), 0);
  const auto count = [](DWORD_PTR mask) {
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(mask)));
  };
  EXPECT_EQ(platform::usable_processors(), count(own));
  if (count(own) < 2) {
    GTEST_SKIP() << "one processor only: there is nothing to narrow";
  }
  const DWORD_PTR lowest = own & (~own + 1);
  const DWORD_PTR highest = DWORD_PTR{1} << (std::bit_width(static_cast<std::uint64_t>(own)) - 1);
  const DWORD_PTR rest = own & ~lowest;
  struct Case {
    const char* what;
    DWORD_PTR mask;
  };
  for (const Case& c : {Case{"the lowest processor", lowest}, Case{"the highest", highest},
                        Case{"the lowest two", lowest | (rest & (~rest + 1))},
                        Case{"all but the lowest", rest}, Case{"all again", own}}) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(SetProcessAffinityMask(GetCurrentProcess(), c.mask), 0) << GetLastError();
    EXPECT_EQ(platform::usable_processors(), count(c.mask));
  }
}

TEST(WinProcess, ThreadsCarryTheirNames) {
  using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto get_description = reinterpret_cast<GetThreadDescriptionFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (get_description == nullptr) {
    GTEST_SKIP() << "this system keeps no thread names";
  }
  struct Case {
    std::string name;
    std::wstring shown;
  };
  const Case cases[] = {{"worker-3", L"worker-3"}, {"gpu-\xC3\xA9", L"gpu-\u00E9"}, {"", L""}};
  for (const auto& c : cases) {
    std::promise<std::wstring> seen;
    auto future = seen.get_future();
    ASSERT_TRUE(platform::start_thread(c.name, [&seen, get_description] {
      PWSTR text = nullptr;
      std::wstring name;
      if (SUCCEEDED(get_description(GetCurrentThread(), &text)) && text != nullptr) {
        name = text;
        LocalFree(text);
      }
      seen.set_value(name);
    }));
    ASSERT_EQ(future.wait_for(std::chrono::minutes(2)), std::future_status::ready) << c.name;
    EXPECT_EQ(future.get(), c.shown) << c.name;
  }
}

}  // namespace

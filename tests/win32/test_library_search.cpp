// After start-up restricts the library search, a library is no longer found in the current
// directory by its bare name (a planted nvcuda.dll or OpenCL.dll there would otherwise be loaded
// in place of the system's), while a library named by its full path still loads.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "platform/dynlib.hpp"
#include "platform/process.hpp"

#ifndef KYV_TEST_DLL
#error "KYV_TEST_DLL must name a DLL to plant"
#endif

namespace {

namespace fs = std::filesystem;

TEST(LibrarySearch, CurrentDirectoryIsLeftOutOnceRestricted) {
  const fs::path dir =
      fs::temp_directory_path() / ("kyv_dll_search_" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  fs::copy_file(KYV_TEST_DLL, dir / "kyv_planted_before.dll");
  fs::copy_file(KYV_TEST_DLL, dir / "kyv_planted_after.dll");
  const fs::path previous = fs::current_path();
  fs::current_path(dir);

  // Without the restriction the current directory is searched: the fixture plants for real.
  {
    const auto before = platform::DynamicLibrary::open("kyv_planted_before.dll");
    EXPECT_TRUE(before) << before.error();
  }

  platform::restrict_library_search_path();
  const auto planted = platform::DynamicLibrary::open("kyv_planted_after.dll");
  EXPECT_FALSE(planted) << "a library in the current directory was loaded by its bare name";
  if (!planted) {
    EXPECT_NE(planted.error().find("kyv_planted_after.dll"), std::string::npos) << planted.error();
  }
  {
    const auto by_path = platform::DynamicLibrary::open((dir / "kyv_planted_after.dll").string());
    EXPECT_TRUE(by_path) << by_path.error();
  }

  fs::current_path(previous);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace

// The resources of kyv-miner-gui.exe, linked into this test and read back the way Windows
// reads them: the version information, icon group 32512 with its six images, and the manifest.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

#pragma pack(push, 2)
struct GroupIconEntry {
  BYTE width;
  BYTE height;
  BYTE colours;
  BYTE reserved;
  WORD planes;
  WORD bit_count;
  DWORD bytes;
  WORD id;
};
struct GroupIconHeader {
  WORD reserved;
  WORD type;
  WORD count;
};
#pragma pack(pop)

std::string_view resource(LPCWSTR name, LPCWSTR type) {
  HRSRC found = FindResourceW(nullptr, name, type);
  if (found == nullptr) {
    return {};
  }
  HGLOBAL loaded = LoadResource(nullptr, found);
  return {static_cast<const char*>(LockResource(loaded)), SizeofResource(nullptr, found)};
}

TEST(GuiResources, VersionInformation) {
  wchar_t path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwFileVersionMS, (2u << 16) | 4u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);
  EXPECT_EQ(fixed->dwProductVersionMS, (2u << 16) | 4u);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  struct Field {
    const wchar_t* name;
    std::wstring_view value;
  };
  const Field fields[] = {{L"CompanyName", L"kyv"},
                          {L"FileDescription", L"kyvpool miner"},
                          {L"FileVersion", L"" KYV_VERSION},
                          {L"ProductName", L"kyvpool miner"},
                          {L"ProductVersion", L"" KYV_VERSION}};
  for (const Field& field : fields) {
    // Language-neutral, Unicode.
    const std::wstring key = std::wstring(L"\\StringFileInfo\\000004B0\\") + field.name;
    wchar_t* value = nullptr;
    ASSERT_TRUE(VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &length))
        << std::string(key.begin(), key.end());
    EXPECT_EQ(std::wstring_view(value), field.value);
  }
}

TEST(GuiResources, IconGroupWithSixImages) {
  const std::string_view group = resource(MAKEINTRESOURCEW(32512), MAKEINTRESOURCEW(14));
  ASSERT_GE(group.size(), sizeof(GroupIconHeader));
  GroupIconHeader header;
  std::memcpy(&header, group.data(), sizeof header);
  ASSERT_EQ(header.count, 6);
  ASSERT_EQ(group.size(), sizeof header + 6 * sizeof(GroupIconEntry));
  const int sizes[] = {256, 128, 64, 48, 32, 16};
  for (int i = 0; i < 6; ++i) {
    GroupIconEntry entry;
    std::memcpy(&entry, group.data() + sizeof header + i * sizeof entry, sizeof entry);
    EXPECT_EQ(entry.width, sizes[i] % 256) << i;
    EXPECT_EQ(entry.bit_count, 32) << i;
    const std::string_view image = resource(MAKEINTRESOURCEW(entry.id), MAKEINTRESOURCEW(3));
    ASSERT_EQ(image.size(), entry.bytes) << i;
    if (sizes[i] == 256) {
      EXPECT_TRUE(image.starts_with("\x89PNG\r\n\x1a\n"));  // PNG-compressed
    } else {
      BITMAPINFOHEADER bitmap;
      ASSERT_GE(image.size(), sizeof bitmap);
      std::memcpy(&bitmap, image.data(), sizeof bitmap);
      EXPECT_EQ(bitmap.biWidth, sizes[i]);
      EXPECT_EQ(bitmap.biHeight, 2 * sizes[i]);  // the colour image and its mask
      EXPECT_EQ(bitmap.biBitCount, 32);
      EXPECT_EQ(bitmap.biCompression, static_cast<DWORD>(BI_RGB));  // uncompressed
    }
  }
}

TEST(GuiResources, ManifestAsksForCommonControls6) {
  const std::string_view manifest = resource(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  EXPECT_NE(manifest.find(R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")"),
            std::string_view::npos)
      << manifest;
  EXPECT_NE(manifest.find(R"(processorArchitecture="*")"), std::string_view::npos);
  EXPECT_NE(manifest.find(R"(language="*")"), std::string_view::npos);
}

}  // namespace

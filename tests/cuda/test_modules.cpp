// The CUDA modules as the miner carries them: the PTX table and its refusals, the stems, the
// choice of machine code, and every image inflating whole to a CUDA ELF file.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/cuda/modules.hpp"
#include "tuning/window_code.hpp"

namespace {

using backend::cuda::BUILD_PTX;
using backend::cuda::kyvhash_ptx;
using backend::cuda::kyvhash_stem;
using backend::cuda::pick_sass;
using backend::cuda::PTX_TABLE;
using backend::cuda::SASS_TABLE;

// The order matters: the machine code table is expected to list its rows by stem in this order,
// and the PTX table follows it too once the build stem is taken out.
const std::vector<std::string> STEMS = {
    "kyvhash_w16",   "kyvhash_w18", "kyvhash_w19", "kyvhash_w20", "kyvhash_w21x4", "kyvhash_w23x3",
    "kyvhash_build", "kyvhash_s17", "kyvhash_s20", "kyvhash_s22", "kyvhash_s24"};

// The entry points a module's text declares, in text order.
std::vector<std::string> ptx_entries(std::string_view text) {
  std::vector<std::string> names;
  constexpr std::string_view marker = ".entry ";
  // A name runs from after the marker to the first bracket, space or line end, so ".entry
  // kyvhash_scan(" gives "kyvhash_scan". If no such character follows, substr stops at the end of
  // the text.
  for (auto at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) {
    auto begin = at + marker.size();
    auto end = text.find_first_of("( \n", begin);
    names.emplace_back(text.substr(begin, end - begin));
  }
  // The names leave here in alphabetical order, so an expected list must be sorted the same way to
  // compare equal.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CudaModules, PtxTableHoldsTheWindowCodesAndStemsInOrder) {
  std::vector<std::uint64_t> codes;
  std::vector<std::string> stems;
  for (const auto& module : PTX_TABLE) {
    codes.push_back(module.code);
    stems.emplace_back(module.stem);
  }
  // Codes from 100 up stand for signed-digit windows, so 117 is s17. Codes 22 and 24 are the ones
  // whose stems are w21x4 and w23x3.
  EXPECT_EQ(codes, (std::vector<std::uint64_t>{16, 18, 19, 20, 22, 24, 117, 120, 122, 124}));
  std::vector<std::string> window_stems = STEMS;
  // The row builder's module has no window code and is held apart as BUILD_PTX, so its stem has no
  // row to match here.
  std::erase(window_stems, std::string(backend::cuda::BUILD_STEM));
  EXPECT_EQ(stems, window_stems);
}

TEST(CudaModules, PtxTextsHaveTheHeaderAndTheEntryPointsOfTheirFamily) {
  const std::vector<std::string> hash = {"kyvhash_batch", "kyvhash_scan", "kyvmix_batch"};
  const std::vector<std::string> signed_digit = {"kyvhash_batch", "kyvhash_build_row",
                                                 "kyvhash_scan"};
  for (const auto& module : PTX_TABLE) {
    SCOPED_TRACE(module.code);
    auto text = kyvhash_ptx(tuning::WindowCode{static_cast<std::uint32_t>(module.code)});
    ASSERT_TRUE(text.has_value());
    // Equal pointers show that the lookup hands back a view of the table's own text and not a
    // copy.
    EXPECT_EQ(text->data(), module.text.data());
    EXPECT_TRUE(text->starts_with("//"));
    // The line breaks on both sides make each directive match as a whole line, so ".version 8.0"
    // inside a longer line does not count.
    for (auto line : {"\n.version 8.0\n", "\n.target sm_52\n", "\n.address_size 64\n"}) {
      EXPECT_NE(text->find(line), std::string_view::npos) << line;
    }
    // The view must end at the last character of the text and leave out a terminating zero.
    EXPECT_NE(text->back(), '\0');
    EXPECT_EQ(ptx_entries(*text),
              tuning::WindowCode{static_cast<std::uint32_t>(module.code)}.signed_digits()
                  ? signed_digit
                  : hash);
  }
  EXPECT_EQ(ptx_entries(BUILD_PTX), std::vector<std::string>{"kyvhash_build_row"});
  EXPECT_NE(BUILD_PTX.find("\n.target sm_52\n"), std::string_view::npos);
}

// The message names the window as the code is read: 123 becomes s23 and 100 becomes s0. Code 17 is
// refused although 117 has a module, so the two families must not be mixed up, and 21 is refused
// because the w21x4 module goes by code 22.
TEST(CudaModules, PtxRefusesCodesWithoutAModule) {
  for (auto [code, text] : std::vector<std::pair<std::uint32_t, std::string>>{
           {17, "no KYVHash kernel for window 17"},
           {123, "no KYVHash kernel for window s23"},
           {0, "no KYVHash kernel for window 0"},
           {21, "no KYVHash kernel for window 21"},
           {100, "no KYVHash kernel for window s0"}}) {
    auto result = kyvhash_ptx(tuning::WindowCode{code});
    ASSERT_FALSE(result.has_value()) << code;
    EXPECT_EQ(result.error(), text);
  }
}

// A stem is made for codes without a module too, such as 17 and 99, so having a stem does not mean
// that a module exists. 99 and 100 sit on either side of the border between plain and signed-digit
// names.
TEST(CudaModules, StemsForAnyCode) {
  for (auto [code, stem] :
       std::vector<std::pair<std::uint32_t, std::string>>{{16, "kyvhash_w16"},
                                                          {17, "kyvhash_w17"},
                                                          {22, "kyvhash_w21x4"},
                                                          {24, "kyvhash_w23x3"},
                                                          {99, "kyvhash_w99"},
                                                          {100, "kyvhash_s0"},
                                                          {117, "kyvhash_s17"},
                                                          {124, "kyvhash_s24"}}) {
    EXPECT_EQ(kyvhash_stem(tuning::WindowCode{code}), stem) << code;
  }
  EXPECT_EQ(backend::cuda::BUILD_STEM, "kyvhash_build");
}

// The architectures this build was configured with, ascending.
std::vector<std::uint32_t> configured_archs() {
  std::vector<std::uint32_t> archs;
  std::string list = KYV_TEST_CUDA_ARCHS;
  // The list is split at commas, so "75,86,120" gives three numbers. An empty string gives none,
  // and a comma at the very end adds nothing, but an empty item between two commas makes stoul
  // throw.
  for (std::size_t at = 0; at < list.size();) {
    auto end = list.find(',', at);
    archs.push_back(static_cast<std::uint32_t>(std::stoul(list.substr(at, end - at))));
    at = end == std::string::npos ? list.size() : end + 1;
  }
  // Sorting the numbers and not their text puts 120 after 89.
  std::sort(archs.begin(), archs.end());
  return archs;
}

TEST(CudaModules, SassTableHasEveryStemForEveryArchitectureButS24AtSm120) {
  std::vector<std::pair<std::string, std::uint32_t>> expected;
  // Without machine code the expected list stays empty, so the table must be empty as well.
  if (KYV_TEST_HAS_SASS) {
    for (const auto& stem : STEMS) {
      for (auto sm : configured_archs()) {
        if (!(stem == "kyvhash_s24" && sm == 120)) {
          expected.emplace_back(stem, sm);
        }
      }
    }
  }
  std::vector<std::pair<std::string, std::uint32_t>> rows;
  for (const auto& row : SASS_TABLE) {
    rows.emplace_back(std::string(row.name), row.sm);
  }
  EXPECT_EQ(rows, expected);
}

// One lookup and its expected answer; an empty sm means that no image fits and the card gets the
// PTX text.
struct Pick {
  const char* stem;
  std::uint32_t capability;
  std::optional<std::uint32_t> sm;
};

// An image fits when its major version equals the card's and it is not newer than the card; the
// highest such image wins. Capability 87 therefore takes 86 and not 89, while 80 takes none
// because 86 is above it. The rows count on a build with images for 75, 86, 89 and 120, so a
// change to the configured architectures can call for a change here.
TEST(CudaModules, PickSassTakesTheHighestArchitectureOfTheCardsMajorVersion) {
  if (SASS_TABLE.empty()) {
    // A build without ptxas: every card gets the PTX text.
    for (const auto& stem : STEMS) {
      EXPECT_FALSE(pick_sass(stem, 86).has_value());
    }
    GTEST_SKIP() << "this build carries no machine code";
  }
  // There is no sm_61 image (the toolkit cannot build it), so capability 6.x takes the PTX.
  const Pick picks[] = {
      {"kyvhash_w16", 86, 86},
      {"kyvhash_w16", 87, 86},
      {"kyvhash_w16", 89, 89},
      {"kyvhash_w16", 80, std::nullopt},
      {"kyvhash_w16", 90, std::nullopt},
      {"kyvhash_w16", 75, 75},
      {"kyvhash_w16", 70, std::nullopt},
      {"kyvhash_w16", 61, std::nullopt},
      {"kyvhash_w16", 60, std::nullopt},
      {"kyvhash_w16", 52, std::nullopt},
      {"kyvhash_w16", 120, 120},
      {"kyvhash_w16", 121, 120},
      {"kyvhash_w16", 100, std::nullopt},
      {"kyvhash_s24", 120, std::nullopt},
      {"kyvhash_s24", 121, std::nullopt},
      {"kyvhash_s24", 89, 89},
      {"kyvhash_build", 75, 75},
      {"kyvhash_build", 61, std::nullopt},
      {"kyvhash_w17", 86, std::nullopt},
      {"kyvhash_w1", 86, std::nullopt},
      {"", 86, std::nullopt},
  };
  // The stems w17, w1 and the empty one have no images; w1 is a prefix of w16, so it also shows
  // that names are matched whole.
  for (const auto& pick : picks) {
    SCOPED_TRACE(std::string(pick.stem) + " at " + std::to_string(pick.capability));
    auto row = pick_sass(pick.stem, pick.capability);
    // This must stop the test on a mismatch, since the expected sm is dereferenced below whenever
    // a row was found.
    ASSERT_EQ(row.has_value(), pick.sm.has_value());
    if (row) {
      EXPECT_EQ(row->sm, *pick.sm);
      EXPECT_EQ(row->name, pick.stem);
      EXPECT_FALSE(row->data.empty());
    }
  }
}

// Inflates a raw deflate stream whole; none when it is damaged, short or followed by more bytes.
std::optional<std::vector<std::uint8_t>> inflate_whole(std::span<const std::uint8_t> data) {
  z_stream stream{};
  // Negative window bits select raw deflate with a 32 KB window, so zlib expects no header and
  // checks no checksum.
  if (inflateInit2(&stream, -15) != Z_OK) {
    return std::nullopt;
  }
  // The size is a first guess that the loop doubles when needed; the added 4096 keeps it above
  // zero for empty input, where doubling would get nowhere.
  std::vector<std::uint8_t> out(data.size() * 4 + 4096);
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  int status = Z_OK;
  // Each call gets some output room, so a stream that is cut short ends the loop with Z_BUF_ERROR
  // once no progress is possible, and damaged data ends it with another error status.
  while (status == Z_OK) {
    if (stream.total_out == out.size()) {
      out.resize(out.size() * 2);
    }
    // The output pointer is worked out afresh on each pass because resize may have moved the
    // storage.
    stream.next_out = out.data() + stream.total_out;
    stream.avail_out = static_cast<uInt>(out.size() - stream.total_out);
    status = inflate(&stream, Z_NO_FLUSH);
  }
  // Input left over after the end of the stream means that other bytes follow it, which counts as
  // a failure.
  bool whole = status == Z_STREAM_END && stream.avail_in == 0;
  out.resize(stream.total_out);
  inflateEnd(&stream);
  if (!whole) {
    return std::nullopt;
  }
  return out;
}

TEST(CudaModules, EveryImageInflatesWholeToACudaElfFileWithItsModulesEntryPoints) {
  for (const auto& row : SASS_TABLE) {
    SCOPED_TRACE(std::string(row.name) + " sm_" + std::to_string(row.sm));
    auto elf = inflate_whole(row.data);
    ASSERT_TRUE(elf.has_value());
    // A 64-bit ELF header is 64 bytes long, so this covers the fixed positions read below.
    ASSERT_GE(elf->size(), 64u);
    // The literal is split because the E would otherwise be read as one more hex digit of the
    // escape.
    EXPECT_TRUE(std::equal(elf->begin(), elf->begin() + 4,
                           "\x7f"
                           "ELF"));
    EXPECT_EQ((*elf)[4], 2);  // 64-bit
    // Bytes 18 and 19 hold the machine type, low byte first; 190 is the ELF number for CUDA.
    EXPECT_EQ((*elf)[18] | ((*elf)[19] << 8), 190);
    std::string_view bytes(reinterpret_cast<const char*>(elf->data()), elf->size());
    // The build image has no row in the PTX table, so its text is chosen here; the loop finds the
    // others by their stem.
    std::string_view ptx = row.name == "kyvhash_build" ? BUILD_PTX : std::string_view{};
    for (const auto& module : PTX_TABLE) {
      if (kyvhash_stem(tuning::WindowCode{static_cast<std::uint32_t>(module.code)}) == row.name) {
        ptx = module.text;
      }
    }
    ASSERT_FALSE(ptx.empty());
    for (const auto& entry : ptx_entries(ptx)) {
      // Each entry point has a code section named after it. The zero byte in the search ends the
      // name, so a longer name with the same beginning does not match.
      EXPECT_NE(bytes.find(".text." + entry + '\0'), std::string_view::npos) << entry;
    }
  }
}

TEST(CudaModules, DamagedOrTruncatedImagesDoNotInflateWhole) {
  if (SASS_TABLE.empty()) {
    GTEST_SKIP() << "this build carries no machine code";
  }
  // The first image stands in for the rest: half of it must fail for want of an end, and the whole
  // with one added byte must fail for having more after the end.
  auto data = SASS_TABLE.front().data;
  std::vector<std::uint8_t> truncated(data.begin(), data.begin() + data.size() / 2);
  EXPECT_FALSE(inflate_whole(truncated).has_value());
  std::vector<std::uint8_t> trailing(data.begin(), data.end());
  trailing.push_back(0);
  EXPECT_FALSE(inflate_whole(trailing).has_value());
}

}  // namespace

// The tuning file. The fuzzer's bytes are the content of tuning.json. Model: whatever the file
// holds, the choices read from it are written back in the file's format and read back equal;
// writing that text again gives the same bytes; remembering one more card keeps every choice that
// was read and adds that card's; members a choice does not read change nothing when added,
// repeated or not.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "fuzz_files.hpp"
#include "tuning/tuning.hpp"

namespace {

namespace fs = std::filesystem;

// The text of `choices` with a member no choice reads put twice into every choice object.
std::string with_ignored_members(const tuning::Choices& choices) {
  std::string text = tuning::serialise(choices);
  const std::string opening = "\": {\n";
  for (std::size_t at = text.find(opening); at != std::string::npos;
       at = text.find(opening, at + 1)) {
    text.insert(at + opening.size(), "\"x\": 1, \"x\": [2], ");
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ScratchFolder scratch("tuning");
  const fs::path& folder = scratch.path();
  const fs::path path = folder / "tuning.json";
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  write_file(path, bytes);
  const tuning::Choices read = tuning::read_all(path);

  const std::string text = tuning::serialise(read);
  write_file(path, text);
  const tuning::Choices again = tuning::read_all(path);
  FUZZ_CHECK(again == read);
  FUZZ_CHECK(tuning::serialise(again) == text);

  if (!read.empty()) {
    write_file(path, with_ignored_members(read));
    FUZZ_CHECK(tuning::read_all(path) == read);
  }

  write_file(path, bytes);
  const tuning::Choice choice{tuning::WindowCode{22}, 1834.2, tuning::WindowCode{22}, 1951.7};
  FUZZ_CHECK(tuning::remember_at(path, "fuzz card", choice).has_value());
  tuning::Choices expected = read;
  expected["fuzz card"] = choice;
  FUZZ_CHECK(tuning::read_all(path) == expected);
  FUZZ_CHECK(!fs::exists(tuning::temporary_path(path)));
  return 0;
}

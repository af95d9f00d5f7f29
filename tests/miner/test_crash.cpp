// The crash line's building (the Windows rules, the signal form, the 512-byte limit) and the
// report of real faults in a child process: the line on standard error, then the process dies
// of the fault as it would have without the report.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "crash/crash.hpp"
#include "platform/process.hpp"

#ifndef KYV_CRASH_BY_SIGNAL
// Zero picks the exception-code form in the child-process test. The macro always has a number, so
// it can stand in plain if conditions and both branches get compiled.
#define KYV_CRASH_BY_SIGNAL 0
#endif

namespace {

using crash::ExceptionFacts;
using crash::Module;

// Builds into a local Line and returns a copy of its text, so the result doesn't depend on the
// Line, which ends with this call. A null facts or module is passed straight on to the builder.
std::string exception_line(const ExceptionFacts* facts, const Module* module) {
  crash::Line line;
  crash::build_exception_line(line, facts, module);
  return std::string(line.view());
}

TEST(CrashLine, WindowsExceptionRecords) {
  const Module miner{"kyv-miner.exe", 0x140000000};
  // The base lies above 4 GiB while the offset in its row is small: 0x7FF812345678 -
  // 0x7FF812340000 = 0x5678. The digit count must therefore follow the offset and not the absolute
  // address.
  const Module high_dll{"nvcuda64.dll", 0x7FF812340000};
  struct Case {
    const char* what;
    ExceptionFacts facts;
    const Module* module;
    std::string line;
  };
  // Facts are the code, the number of valid parameters, the parameters (access kind, data address)
  // and the instruction address. The data address may be printed only when the count is 2: the row
  // with count 1 holds 0x1234, which must not appear. Kinds 0, 1 and 8 give reading, writing and
  // executing, while kind 2 falls back to "at". With a module the instruction becomes an offset,
  // as in 0x14001A2B4 - 0x140000000 = 0x1A2B4, padded to 8 digits; 0x240000000 leaves 0x100000000,
  // which needs more than 32 bits and so gets 16.
  const Case cases[] = {
      {"write through null in the executable",
       {0xC0000005, 2, {1, 0}, 0x14001A2B4},
       &miner,
       "kyv-miner: crashed - access violation (0xC0000005) writing 0x0000000000000000 in "
       "kyv-miner.exe+0x0001A2B4\r\n"},
      {"a code without a name",
       {0xE06D7363, 0, {0, 0}, 0x140000010},
       &miner,
       "kyv-miner: crashed - exception (0xE06D7363) in kyv-miner.exe+0x00000010\r\n"},
      {"access violation with one parameter: no detail",
       {0xC0000005, 1, {0, 0x1234}, 0x140000010},
       &miner,
       "kyv-miner: crashed - access violation (0xC0000005) in kyv-miner.exe+0x00000010\r\n"},
      {"in-page error with two parameters",
       {0xC0000006, 2, {0, 0xDEADBEEF000}, 0x140000010},
       &miner,
       "kyv-miner: crashed - in-page error (0xC0000006) reading 0x00000DEADBEEF000 in "
       "kyv-miner.exe+0x00000010\r\n"},
      {"stack overflow never has the detail",
       {0xC00000FD, 2, {1, 0x1000}, 0x140000010},
       &miner,
       "kyv-miner: crashed - stack overflow (0xC00000FD) in kyv-miner.exe+0x00000010\r\n"},
      {"execute access, outside any module",
       {0xC0000005, 2, {8, 0x20000}, 0x20000},
       nullptr,
       "kyv-miner: crashed - access violation (0xC0000005) executing 0x0000000000020000 at "
       "0x0000000000020000\r\n"},
      {"an access kind without a name",
       {0xC0000005, 2, {2, 0x30}, 0x140000020},
       &miner,
       "kyv-miner: crashed - access violation (0xC0000005) at 0x0000000000000030 in "
       "kyv-miner.exe+0x00000020\r\n"},
      {"a small offset in a high module: 8 digits",
       {0xC0000094, 0, {0, 0}, 0x7FF812345678},
       &high_dll,
       "kyv-miner: crashed - integer division by zero (0xC0000094) in "
       "nvcuda64.dll+0x00005678\r\n"},
      {"an offset of 2^32 or more: 16 digits",
       {0xC000001D, 0, {0, 0}, 0x240000000},
       &miner,
       "kyv-miner: crashed - illegal instruction (0xC000001D) in "
       "kyv-miner.exe+0x0000000100000000\r\n"},
      {"the other named codes",
       {0x80000002, 0, {0, 0}, 0x10},
       nullptr,
       "kyv-miner: crashed - datatype misalignment (0x80000002) at 0x0000000000000010\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exception_line(&c.facts, c.module), c.line) << c.what;
  }
  // Without a record there is neither code nor place to print, but the line still comes out
  // complete with its CR LF.
  EXPECT_EQ(exception_line(nullptr, nullptr), "kyv-miner: crashed - unknown exception\r\n");
  EXPECT_EQ(crash::exception_name(0xC0000096), "privileged instruction");
  EXPECT_EQ(crash::exception_name(0xC0000374), "heap corruption");
  EXPECT_EQ(crash::exception_name(0xC0000409), "stack buffer overrun");
}

TEST(CrashLine, CutAt512BytesWithoutTheLineEnd) {
  // 600 characters exceed the whole line capacity, so the cut falls inside the module name
  // whatever text precedes it.
  const std::string long_name(600, 'x');
  const Module module{long_name, 0x1000};
  const ExceptionFacts facts{0xC0000005, 2, {0, 0}, 0x1010};
  const std::string line = exception_line(&facts, &module);
  // A fatal check, because the substr and back calls below rely on the line having its full
  // length.
  ASSERT_EQ(line.size(), crash::LINE_CAPACITY);
  const std::string start =
      "kyv-miner: crashed - access violation (0xC0000005) reading 0x0000000000000000 in xxx";
  EXPECT_EQ(line.substr(0, start.size()), start);
  // Ending in the name's own character shows that neither the offset nor CR LF was forced in over
  // the cut text.
  EXPECT_EQ(line.back(), 'x');

  // One byte short of the limit: the CR fits, the LF is dropped.
  const std::string head = "kyv-miner: crashed - exception (0xE06D7363) in ";
  // The head takes 47 characters and the offset 11, so with a capacity of 512 the name gets 512 -
  // 47 - 11 - 1 = 453. Text up to the offset then fills 511 bytes and leaves one for the CR.
  const std::string name(crash::LINE_CAPACITY - head.size() - std::string("+0x00000000").size() - 1,
                         'y');
  // Base 0 with instruction 0 gives offset 0, printed as the 11 characters +0x00000000 that the
  // name's length was worked out with.
  const Module fits{name, 0};
  const ExceptionFacts foreign{0xE06D7363, 0, {0, 0}, 0};
  const std::string almost = exception_line(&foreign, &fits);
  ASSERT_EQ(almost.size(), crash::LINE_CAPACITY);
  EXPECT_EQ(almost.substr(almost.size() - 2), "0\r");
}

TEST(CrashLine, ModuleFileNames) {
  struct Case {
    std::u16string path;
    std::string name;
  };
  // Each UTF-16 unit outside ASCII in the file name turns into one '?', so two such letters give
  // two marks. The one in the directory part has no effect, and a path ending in the separator
  // yields an empty name.
  const Case cases[] = {
      {u"C:\\Program Files\\KYV\\kyv-miner.exe", "kyv-miner.exe"},
      {u"kyv-miner.exe", "kyv-miner.exe"},  // no backslash: the whole path
      {u"C:\\Users\\J\u00FCrgen\\m\u00EFner\u4E2D.exe", "m?ner?.exe"},
      {u"C:\\ends\\in\\", ""},
  };
  for (const auto& c : cases) {
    char out[260] = {};
    const std::size_t n =
        crash::ascii_file_name(c.path.data(), c.path.size(), u'\\', out, sizeof out);
    // The returned count sets the length, so the check doesn't lean on a terminator in the buffer.
    EXPECT_EQ(std::string(out, n), c.name);
  }
  // Too small for libnvidia-ml.so.1: the name is cut to the four characters that fit, the return
  // value is the stored count, and no room is left for a terminator.
  char small[4] = {};
  const char* path = "/usr/lib/libnvidia-ml.so.1";
  EXPECT_EQ(crash::ascii_file_name(path, std::strlen(path), '/', small, sizeof small), 4u);
  EXPECT_EQ(std::string(small, 4), "libn");
}

TEST(CrashLine, SignalForm) {
  const Module exe{"kyv-miner", 0x555555554000};
  struct Case {
    const char* what;
    crash::SignalFacts facts;
    const Module* module;
    std::string_view line;
  };
  // Fields left out of the initializers keep their defaults, which drop the matching part of the
  // line: no data address means no access text, no instruction means no place. The first row's
  // offset is 0x555555567ABC - 0x555555554000 = 0x13ABC. This form ends in LF alone.
  const Case cases[] = {
      {"a write in the executable",
       {.name = "access violation",
        .signal_name = "SIGSEGV",
        .has_data_address = true,
        .access = crash::ACCESS_WRITE,
        .data_address = 0x10,
        .has_instruction = true,
        .instruction = 0x555555567ABC},
       &exe,
       "kyv-miner: crashed - access violation (SIGSEGV) writing 0x0000000000000010 in "
       "kyv-miner+0x00013ABC\n"},
      {"outside any module",
       {.name = "integer division by zero",
        .signal_name = "SIGFPE",
        .has_instruction = true,
        .instruction = 0x7F0000001234},
       nullptr,
       "kyv-miner: crashed - integer division by zero (SIGFPE) at 0x00007F0000001234\n"},
      {"no instruction address",
       {.name = "integer division by zero", .signal_name = "SIGFPE"},
       nullptr,
       "kyv-miner: crashed - integer division by zero (SIGFPE)\n"},
  };
  for (const auto& c : cases) {
    crash::Line line;
    crash::build_signal_line(line, c.facts, c.module);
    EXPECT_EQ(line.view(), c.line) << c.what;
  }
}

// --- real faults in a child process -----------------------------------------------------------

std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps CR LF as written; text mode on Windows would strip the CR and the expected
  // endings would no longer match. A file that can't be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool have_posix_shell() {
  return std::system("/bin/sh -c true >/dev/null 2>&1") == 0;
}

struct Outcome {
  int status = 0;
  std::string err;
};

Outcome run_helper(const std::string& mode) {
  const auto err = std::filesystem::path(::testing::TempDir()) / ("kyv_crash_" + mode + ".txt");
  const std::string command = "\"" KYV_CRASH_HELPER "\" " + mode + " >\"" + err.string() +
                              ".out\" 2>\"" + err.string() + "\"";
  // cmd.exe drops the first and the last quote of a command that starts with one.
  const std::string shell_command = have_posix_shell() ? command : "\"" + command + "\"";
  Outcome outcome;
  // The raw result of std::system differs between platforms, so it is converted before the test
  // compares it.
  outcome.status = platform::system_exit_status(std::system(shell_command.c_str()));
  outcome.err = read_file(err);
  // With an error_code the removals don't throw, so a leftover file can't fail the test.
  std::error_code ignored;
  std::filesystem::remove(err, ignored);
  std::filesystem::remove(err.string() + ".out", ignored);
  return outcome;
}

// `text` has the form of `pattern`, where each '#' stands for one uppercase hexadecimal digit.
bool fits(std::string_view text, std::string_view pattern) {
  // Equal lengths keep pattern[i] in range below and rule out extra text on either side.
  if (text.size() != pattern.size()) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (pattern[i] == '#' ? !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) : c != pattern[i]) {
      return false;
    }
  }
  return true;
}

// The crash line in `err`, from its start through its line feed; empty when there is none.
std::string crash_line(const std::string& err) {
  const auto begin = err.find("kyv-miner: crashed");
  if (begin == std::string::npos) {
    return {};
  }
  const auto end = err.find('\n', begin);
  // The + 1 keeps the line feed. Without one the rest of the text is returned, which then fails
  // against a pattern ending in a line feed.
  return err.substr(begin, end == std::string::npos ? std::string::npos : end - begin + 1);
}

TEST(CrashReport, FaultsInAChildProcessAreReportedAndStillKillIt) {
  // POSIX names the signal and ends with LF; Windows gives the exception code, ".exe" and CR LF.
  const std::string posix_in = " in miner_crash_helper+0x########\n";
  // The offset depends on how the helper was built, so its eight digits are matched by form only.
  const std::string windows_in = " in miner_crash_helper.exe+0x########\r\n";
  struct Case {
    const char* mode;
    int signal;
    std::string posix;
    std::string windows;  // empty: checked on POSIX only
  };
  const Case cases[] = {
      {"write", SIGSEGV, "access violation (SIGSEGV) writing 0x0000000000000010",
       "access violation (0xC0000005) writing 0x0000000000000010"},
      {"read", SIGSEGV, "access violation (SIGSEGV) reading 0x0000000000000020",
       "access violation (0xC0000005) reading 0x0000000000000020"},
      {"divide", SIGFPE, "integer division by zero (SIGFPE)",
       "integer division by zero (0xC0000094)"},
      {"illegal", SIGILL, "illegal instruction (SIGILL)", "illegal instruction (0xC000001D)"},
      // The guard page below a thread's stack: the report runs on the thread's alternate
      // signal stack. Windows reserves stack for its filter itself, but Wine never calls the
      // filter for a stack overflow, so this case is the signal form's alone.
      {"thread-overflow", SIGSEGV, "access violation (SIGSEGV) writing 0x################", ""},
  };
  for (const auto& c : cases) {
    if (!KYV_CRASH_BY_SIGNAL && c.windows.empty()) {
      continue;
    }
    const Outcome outcome = run_helper(c.mode);
    const std::string expected =
        "kyv-miner: crashed - " +
        (KYV_CRASH_BY_SIGNAL ? c.posix + posix_in : c.windows + windows_in);
    const std::string line = crash_line(outcome.err);
    EXPECT_TRUE(fits(line, expected)) << c.mode << ": " << outcome.err << "expected " << expected;
    // First and last occurrence coincide when the line is there once. They also coincide when it
    // is missing, which the pattern check above catches.
    EXPECT_EQ(outcome.err.find("kyv-miner: crashed"), outcome.err.rfind("kyv-miner: crashed"))
        << c.mode << ": one line only: " << outcome.err;
    if (KYV_CRASH_BY_SIGNAL) {
      // Death by signal shows up as 128 plus its number, for example 139 for SIGSEGV as 11. A
      // helper that reported and then exited normally would fail here.
      EXPECT_EQ(outcome.status, 128 + c.signal) << c.mode;
    } else {
      EXPECT_NE(outcome.status, 0) << c.mode;
      EXPECT_NE(outcome.status, 3) << c.mode << ": no fault";
    }
  }
}

}  // namespace

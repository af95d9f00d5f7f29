// The OpenCL entry-point table: the loader's texts for missing runtimes and entries, the
// once-only cell under racing first users, the status names and the text helpers; and the
// device list and its queries against a scripted runtime.
// Test labels: concurrency
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/cl_sys/cl_sys.hpp"
#include "backend/load_once.hpp"
#include "backend/opencl/opencl.hpp"
#include "platform/dynlib.hpp"

namespace {

using namespace backend::cl_sys;  // NOLINT(google-build-using-namespace)
using backend::GpuDevice;

#ifdef _WIN32
// A constant and not an #ifdef at each use, so the expectations for both platforms are compiled
// everywhere and only the choice between them differs.
constexpr bool WINDOWS = true;
#else
constexpr bool WINDOWS = false;
#endif

// The loader's words for a missing entry of the library at `path`.
std::string missing_words(const std::string& path, const std::string& entry) {
  // The Windows text names neither the library nor the entry, so both parameters matter on the
  // other branch alone.
  return WINDOWS ? "GetProcAddress failed"
                 : "dlsym failed: " + path + ": undefined symbol: " + entry;
}

// Loads the variants of the scripted runtime that leave out entry points. A missing ordinary entry
// fails the load and is named in the error, while the two queue creators stand in for each other:
// the load fails only when both are absent.
TEST(ClLoader, MissingEntriesAndRuntimes) {
  struct Case {
    std::string path;
    std::string error;  // empty: loads
  };
  const std::vector<Case> cases = {
      {KYV_FAKE_OPENCL, ""},
      {KYV_FAKE_OPENCL_WITHOUT_QUEUE, ""},
      {KYV_FAKE_OPENCL_WITHOUT_WORK_GROUP_INFO,
       "OpenCL runtime is missing clGetKernelWorkGroupInfo: " +
           missing_words(KYV_FAKE_OPENCL_WITHOUT_WORK_GROUP_INFO, "clGetKernelWorkGroupInfo")},
      // Of two missing entries the earlier in the table is named.
      {KYV_FAKE_OPENCL_WITHOUT_FLUSH_AND_FINISH,
       "OpenCL runtime is missing clFinish: " +
           missing_words(KYV_FAKE_OPENCL_WITHOUT_FLUSH_AND_FINISH, "clFinish")},
      {KYV_FAKE_OPENCL_WITHOUT_ANY_QUEUE,
       "OpenCL runtime exports no way to create a command queue"},
  };
  for (const auto& c : cases) {
    // A list with one path, so the error can come from no other library.
    const auto cl = load({c.path});
    if (c.error.empty()) {
      ASSERT_TRUE(cl) << c.path << ": " << cl.error();
      EXPECT_TRUE(cl->create_command_queue != nullptr ||
                  cl->create_command_queue_with_properties != nullptr);
    } else {
      ASSERT_FALSE(cl) << c.path;
      EXPECT_EQ(cl.error(), c.error);
    }
  }
  // The absent creator must be left as a null pointer in a table that otherwise loaded, since code
  // using the table tells by that pointer which creator it may call.
  const auto only_with_properties = load({KYV_FAKE_OPENCL_WITHOUT_QUEUE});
  ASSERT_TRUE(only_with_properties);
  EXPECT_EQ(only_with_properties->create_command_queue, nullptr);
  EXPECT_NE(only_with_properties->create_command_queue_with_properties, nullptr);
}

TEST(ClLoader, NoRuntimeNamesEveryNameTried) {
  const std::string a = "kyv-no-such-runtime-a.dll";
  const std::string b = "kyv-no-such-runtime-b.dll";
  // Both names fail. The error must list them in the order tried and then quote the failure of b,
  // the last one.
  const auto cl = load({a, b});
  ASSERT_FALSE(cl);
  const std::string prefix =
      "no OpenCL runtime found (tried " + a + ", " + b + ") - last error: " + b + ": ";
  EXPECT_EQ(cl.error().rfind(prefix, 0), 0u) << cl.error();
  const std::string words = cl.error().substr(prefix.size());
  if (WINDOWS) {
    EXPECT_EQ(words, "LoadLibraryExW failed");
  } else {
    // What follows the file name is the system loader's own wording, which differs between
    // systems, so the comparison stops before it.
    EXPECT_EQ(words.rfind("dlopen failed: " + b + ": ", 0), 0u) << words;
  }
  EXPECT_EQ(library_names(), std::vector<std::string>{WINDOWS ? "OpenCL.dll" : "libOpenCL.so.1"});
}

// Registered a second time with the runtime made unloadable (Windows: Wine's opencl.dll
// disabled; Linux: a broken libOpenCL.so.1 first on the search path) and KYV_TEST_NO_OPENCL
// set: the process-wide table keeps the load error, and every user gets it again.
TEST(ClLoader, ProcessTableWithoutRuntime) {
  // The condition this test needs, no loadable runtime, must hold before the process first asks
  // for the table. It is therefore set up from outside, and an ordinary run skips the test.
  if (!std::getenv("KYV_TEST_NO_OPENCL")) {
    GTEST_SKIP() << "runs with KYV_TEST_NO_OPENCL set";
  }
  const auto cl = table();
  ASSERT_FALSE(cl);
  const std::string prefix = "no OpenCL runtime found (tried " + library_names()[0] +
                             ") - last error: " + library_names()[0] + ": ";
  EXPECT_EQ(cl.error().rfind(prefix, 0), 0u) << cl.error();
  if (WINDOWS) {
    EXPECT_EQ(cl.error(), prefix + "LoadLibraryExW failed");
  } else {
    EXPECT_EQ(cl.error().rfind(prefix + "dlopen failed: ", 0), 0u) << cl.error();
  }
  // The lists turn a missing runtime into an empty result, whereas open() and Mem::create below
  // hand the load error on.
  EXPECT_TRUE(backend::opencl::list_devices().empty());
  EXPECT_TRUE(backend::opencl::platforms().empty());
  // Opened twice to show that the stored error is not used up by the first caller.
  for (int i = 0; i < 2; ++i) {
    const auto opened = backend::opencl::OpenClBackend::open(0, 0);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), cl.error());
  }
  // The context is null, yet the error is the loader's: the table is consulted before any OpenCL
  // call could look at the context.
  EXPECT_EQ(backend::opencl::Mem::create(nullptr, CL_MEM_READ_ONLY, 4, "x").error(), cl.error());
}

// Eight threads ask an empty cell for its value at about the same moment. One must run the loader
// while the others wait for its result, and a stored failure must stay just as a success would.
TEST(ClLoader, CellLoadsOnceWhenFirstUsersRace) {
  backend::LoadOnce<int> cell;
  std::atomic<int> loads{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> users;
  // One slot per thread, so the threads write without a lock, and the joins below make the slots
  // readable here. The vector must not grow while they run, or the slots would move.
  std::vector<const std::expected<int, std::string>*> seen(8, nullptr);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    users.emplace_back([&, i] {
      // Holds the threads back until all eight have been started. Without it the first could
      // finish loading before the last exists, and there would be no race to test.
      while (!go.load()) {
        std::this_thread::yield();
      }
      // Keeps the address of what get() returns and not a copy, so the test can tell one shared
      // result from equal ones.
      seen[i] = &cell.get([&]() -> std::expected<int, std::string> {
        ++loads;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the others pile up
        return std::unexpected(std::string("no runtime"));
      });
    });
  }
  go.store(true);
  for (auto& t : users) {
    t.join();
  }
  EXPECT_EQ(loads.load(), 1);
  for (const auto* result : seen) {
    // Compares addresses: all callers must have been given the same stored object.
    ASSERT_EQ(result, seen[0]);
    EXPECT_EQ(result->error(), "no runtime");
  }
  // A failure is never retried.
  EXPECT_EQ(cell.get([&]() -> std::expected<int, std::string> {
                  ++loads;
                  return 1;
                })
                .error(),
            "no runtime");
  EXPECT_EQ(loads.load(), 1);
}

TEST(ClHelpers, ErrStrNamesAndCodes) {
  // Codes outside the list become CL_ERROR with the number kept, positive ones included. The
  // smallest int is written as -2147483647 - 1 because 2147483648 does not fit an int before the
  // minus sign is applied.
  const std::vector<std::pair<cl_int, std::string>> cases = {
      {0, "CL_SUCCESS (0)"},
      {-1, "CL_DEVICE_NOT_FOUND (-1)"},
      {-4, "CL_MEM_OBJECT_ALLOCATION_FAILURE (-4)"},
      {-5, "CL_OUT_OF_RESOURCES (-5)"},
      {-11, "CL_BUILD_PROGRAM_FAILURE (-11)"},
      {-12, "CL_ERROR (-12)"},  // standard, but not in the list
      {-30, "CL_INVALID_VALUE (-30)"},
      {-54, "CL_INVALID_WORK_GROUP_SIZE (-54)"},
      {-61, "CL_INVALID_BUFFER_SIZE (-61)"},
      {-62, "CL_ERROR (-62)"},
      {1, "CL_ERROR (1)"},
      {-2147483647 - 1, "CL_ERROR (-2147483648)"},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(err_str(code), text);
  }
  // check() gives a success for code 0. For another code it puts the label in front of the text
  // err_str() makes.
  EXPECT_TRUE(check("read hits", 0));
  EXPECT_EQ(check("read hits", -30).error(), "read hits: CL_INVALID_VALUE (-30)");
}

TEST(ClHelpers, CstrReplacesNuls) {
  // The lengths are given explicitly because a view built from a bare literal would end at the
  // first NUL. Each NUL becomes one space, so the length is kept: two NULs give two spaces.
  EXPECT_EQ(cstr(std::string_view("a\0b", 3)), "a b");
  EXPECT_EQ(cstr(""), "");
  EXPECT_EQ(cstr(std::string_view("\0\0", 2)), "  ");
  EXPECT_EQ(std::string(cstr("-DKYV_WINDOW=16").c_str()), "-DKYV_WINDOW=16");
}

TEST(ClHelpers, DeviceText) {
  using backend::opencl::device_text;
  // The text is cut at its first NUL and then trimmed, so a leading NUL leaves nothing and the
  // blank before a NUL goes too. Trimming covers Unicode spaces as well as ASCII ones, and a byte
  // that is not valid UTF-8 becomes the replacement character U+FFFD.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("  Name \0junk", 11), "Name"},
      {"   ", ""},
      {"", ""},
      {std::string("\0Name", 5), ""},
      {"\tgfx1100\n", "gfx1100"},
      {"Radeon \xff RX", "Radeon \xef\xbf\xbd RX"},
      {"\xc2\xa0GPU\xe3\x80\x80", "GPU"},  // no-break space and ideographic space
      {"A\xe2\x80\x83", "A"},              // em space
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(device_text(bytes), text) << bytes;
  }
}

TEST(ClHelpers, GlobalSizes) {
  using backend::opencl::global_size;
  // Rounds the count up to a multiple of the local size: 1000 needs 16 groups of 64, hence 1024,
  // while 64 is already a multiple and stays.
  EXPECT_EQ(global_size(1000, 64), 1024u);
  EXPECT_EQ(global_size(64, 64), 64u);
  EXPECT_EQ(global_size(1, 1), 1u);
  EXPECT_EQ(global_size(1, 64), 64u);
  // The rounded value is 2 to the power 32, one more than 32 bits can hold, so the sum must be
  // done in a wider type or it would wrap to 0.
  EXPECT_EQ(global_size(4294967295u, 64), 4294967296u);
}

// The scripted runtime, reached through a second load of the same library.
class ScriptedRuntime : public ::testing::Test {
 protected:
  // Opens the library twice: once for the script functions and once through load() for the
  // entry-point table. Both reach the same copy, so what a test scripts here is what the queries
  // on cl_ answer.
  void SetUp() override {
    auto lib = platform::DynamicLibrary::open(KYV_FAKE_OPENCL);
    ASSERT_TRUE(lib) << lib.error();
    script_.emplace(std::move(*lib));
    reset_ = script_->function<void (*)()>("fake_cl_reset");
    add_platform_ = script_->function<int (*)(unsigned)>("fake_cl_add_platform");
    set_text_ =
        script_->function<void (*)(const char*, const char*, std::size_t)>("fake_cl_set_text");
    fail_ = script_->function<void (*)(const char*, int)>("fake_cl_fail");
    ASSERT_TRUE(reset_ && add_platform_ && set_text_ && fail_);
    // The script lives in the library and there is no TearDown, so the platforms, texts and
    // failures of the test before are cleared here.
    reset_();
    auto cl = load({KYV_FAKE_OPENCL});
    ASSERT_TRUE(cl) << cl.error();
    cl_.emplace(std::move(*cl));
  }
  // Passes the length along, so NULs inside the bytes reach the script instead of ending the text.
  void text(const std::string& key, const std::string& bytes) {
    set_text_(key.c_str(), bytes.data(), bytes.size());
  }

  std::optional<platform::DynamicLibrary> script_;
  // Handed to the functions under test explicitly, which keeps these tests apart from the
  // process-wide table and whatever runtime that would find.
  std::optional<Cl> cl_;
  void (*reset_)() = nullptr;
  int (*add_platform_)(unsigned) = nullptr;
  void (*set_text_)(const char*, const char*, std::size_t) = nullptr;
  void (*fail_)(const char*, int) = nullptr;
};

// Platform 0 answers its device query with DEVICE_NOT_FOUND and adds nothing, but it still counts:
// the two devices are listed under platform 1, not 0.
TEST_F(ScriptedRuntime, PlatformsWithoutGpusKeepTheirPositions) {
  add_platform_(0);
  add_platform_(2);
  text("name.1.0", "First");
  text("vendor.1.0", "Vendor A");
  text("name.1.1", std::string("  Second\0rest", 13));
  text("vendor.1.1", "Vendor B");
  EXPECT_EQ(backend::opencl::list_devices(*cl_),
            (std::vector<GpuDevice>{GpuDevice::OpenCl{"First", "Vendor A", 1, 0},
                                    GpuDevice::OpenCl{"Second", "Vendor B", 1, 1}}));
}

// Three ways to have no name: blank text, a failing size query, and a size that is reported but a
// value that cannot be read. Each gives "OpenCL device P.D" from the position. A vendor has no
// such substitute and becomes empty.
TEST_F(ScriptedRuntime, BlankOrFailingTextsFallBack) {
  add_platform_(3);
  text("name.0.0", "   ");
  text("vendor.0.0", "V");
  fail_("size.name.0.1", -30);
  fail_("size.vendor.0.1", -30);
  text("name.0.2", "Third");
  text("vendor.0.2", "V");
  fail_("value.name.0.2", -30);
  EXPECT_EQ(backend::opencl::list_devices(*cl_),
            (std::vector<GpuDevice>{GpuDevice::OpenCl{"OpenCL device 0.0", "V", 0, 0},
                                    GpuDevice::OpenCl{"OpenCL device 0.1", "", 0, 1},
                                    GpuDevice::OpenCl{"OpenCL device 0.2", "V", 0, 2}}));
}

// One device per outcome, with device number, script key and entry in `errors` in step, so a
// change to one needs the same change in the others.
TEST_F(ScriptedRuntime, DeviceStringSaysWhyThereIsNoText) {
  add_platform_(6);
  text("name.0.0", std::string("  Card\0rest", 11));
  text("name.0.1", " \t ");
  // An empty text that is set differs from one that is not: the query succeeds with size 0, where
  // an unset text would report CL_INVALID_VALUE.
  text("name.0.2", "");
  fail_("size.name.0.3", -30);
  text("name.0.4", "Card");
  fail_("value.name.0.4", -5);
  // Above the limit of 4096 bytes, so the size alone must be enough to turn it down.
  text("name.0.5", std::string(5000, 'x'));
  const auto platforms = backend::opencl::platforms(*cl_);
  ASSERT_EQ(platforms.size(), 1u);
  const auto devices = backend::opencl::devices_of(*cl_, platforms[0]);
  ASSERT_EQ(devices.size(), 6u);
  const std::vector<std::string> errors = {
      "",  // a text
      "clGetDeviceInfo: no text",
      "clGetDeviceInfo: no text",  // size 0
      "clGetDeviceInfo: " + err_str(-30),
      "clGetDeviceInfo: " + err_str(-5),
      "clGetDeviceInfo: text of 5000 bytes, more than 4096",
  };
  for (std::size_t d = 0; d < devices.size(); ++d) {
    SCOPED_TRACE(d);
    const auto got = backend::opencl::device_string(*cl_, devices[d], CL_DEVICE_NAME);
    if (errors[d].empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, "Card");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), errors[d]);
    }
  }
}

TEST_F(ScriptedRuntime, FailingQueriesAddNothing) {
  add_platform_(1);
  add_platform_(1);
  add_platform_(1);
  for (const char* p : {"0", "1", "2"}) {
    text(std::string("name.") + p + ".0", std::string("Card ") + p);
  }
  // Fails the first query on platform 0. On platform 1 the count succeeds and the list that
  // follows fails. Either way that platform alone is passed over, and platform 2 keeps its number.
  fail_("devices.0", -1);
  fail_("devices.1.list", -5);
  const auto devices = backend::opencl::list_devices(*cl_);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0], GpuDevice(GpuDevice::OpenCl{"Card 2", "", 2, 0}));

  // The count still reports three platforms and only fetching them fails, so the result must be
  // empty and not three unset handles.
  fail_("platforms.list", -6);
  EXPECT_TRUE(backend::opencl::platforms(*cl_).empty());
  EXPECT_TRUE(backend::opencl::list_devices(*cl_).empty());
  // Fails the count as well. The earlier failures stay scripted, but this key is looked up first.
  fail_("platforms", -1001);
  EXPECT_TRUE(backend::opencl::list_devices(*cl_).empty());
}

// Straight after the reset the script has no platform, and the count query answers
// PLATFORM_NOT_FOUND. That code must read as an empty list.
TEST_F(ScriptedRuntime, NoPlatformAtAll) {
  EXPECT_TRUE(backend::opencl::platforms(*cl_).empty());
  EXPECT_TRUE(backend::opencl::list_devices(*cl_).empty());
}

}  // namespace

// NVML readings against a scripted stand-in library, the throttle reason names, the processor
// temperature's decoding and cache, and the sysfs sensor search on a fake tree.
// Test labels: concurrency
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/cpu_sensor.hpp"
#include "platform/dynlib.hpp"
#include "shared/counters.hpp"
#include "shared/share_queue.hpp"
#include "shared/shared.hpp"
#include "stats/stats.hpp"
#include "support/recording_output.hpp"
#include "telemetry/sysfs.hpp"
#include "telemetry/telemetry.hpp"

namespace {

using telemetry::GpuReport;
using telemetry::PcieLink;
using telemetry::Telemetry;

// The stand-in's script, reached through a second load of the same library.
class FakeNvml {
 public:
  explicit FakeNvml(const std::string& path) : library_(load(path)) {
    reset_ = library_.function<void (*)()>("fake_nvml_reset");
    set_ = library_.function<void (*)(const char*, unsigned long long)>("fake_nvml_set");
    set_text_ = library_.function<void (*)(const char*, const char*)>("fake_nvml_set_text");
    fail_ = library_.function<void (*)(const char*, int)>("fake_nvml_fail");
    calls_ = library_.function<unsigned (*)(const char*)>("fake_nvml_calls");
    initialised_ = library_.function<int (*)()>("fake_nvml_initialised");
    // The pointers are checked together before the first call through one of them, because reset_
    // is called straight afterwards and a null pointer there would crash the test program.
    if (reset_ == nullptr || set_ == nullptr || set_text_ == nullptr || fail_ == nullptr ||
        calls_ == nullptr || initialised_ == nullptr) {
      throw std::runtime_error("the fake NVML lacks its script functions");
    }
    // The script belongs to the loaded library and not to this object, so values, failures and
    // call counts of an earlier test could still be there. The exact counts expected below need a
    // start from nothing.
    reset_();
  }

  void set(const std::string& key, unsigned long long value) { set_(key.c_str(), value); }
  void set_text(const std::string& key, const std::string& text) {
    set_text_(key.c_str(), text.c_str());
  }
  // Failures are scripted with one fixed code, so the tests tell a refused call from a good one
  // but not one kind of refusal from another.
  void fail(const std::string& key) { fail_(key.c_str(), 999); }
  unsigned calls(const std::string& function) { return calls_(function.c_str()); }
  int initialised() { return initialised_(); }

 private:
  // Runs in the constructor's initialiser list, where a failed open can only be reported by
  // throwing. The error text of the open call becomes the exception's message.
  static platform::DynamicLibrary load(const std::string& path) {
    auto lib = platform::DynamicLibrary::open(path);
    if (!lib) {
      throw std::runtime_error(lib.error());
    }
    return std::move(*lib);
  }

  // Holds the library that the pointers below point into. They may be called only while it stays
  // loaded, so it lives as long as they do.
  platform::DynamicLibrary library_;
  void (*reset_)() = nullptr;
  void (*set_)(const char*, unsigned long long) = nullptr;
  void (*set_text_)(const char*, const char*) = nullptr;
  void (*fail_)(const char*, int) = nullptr;
  unsigned (*calls_)(const char*) = nullptr;
  int (*initialised_)() = nullptr;
};

// GoogleTest builds a new fixture object for each test, so the script is reset before each test
// body runs. Values must therefore be scripted in the test that reads them.
class NvmlTest : public ::testing::Test {
 protected:
  // Loads the same path as open() below, which is what lets values set here reach the Telemetry
  // under test. As a fixture member it outlives the handles that are local to a test body.
  FakeNvml fake{KYV_FAKE_NVML};

  // For tests that need a working handle: a refusal becomes an exception, which GoogleTest reports
  // as a failure. Returning moves the Telemetry out of the optional, and the emptied one is
  // destroyed here, so a moved-from handle must not shut NVML down.
  Telemetry open() {
    auto handle = Telemetry::open_library(KYV_FAKE_NVML);
    if (!handle) {
      throw std::runtime_error("the fake NVML did not open");
    }
    return std::move(*handle);
  }

  // The card of the reporter's example line: 220 W of 320 W (default 320, max 350), SM 1905
  // of 2100 MHz, PCIe 4.0 x16, held back by its power limit.
  void script_full_card(int i, const std::string& name) {
    const std::string n = std::to_string(i);
    fake.set_text("name." + n, name);
    // Power and limits are scripted in milliwatts and reported in watts: 220'000 comes back as
    // 220.0. Clocks are scripted in MHz and come back unchanged.
    fake.set("power." + n, 220'000);
    fake.set("limit." + n, 320'000);
    fake.set("default_limit." + n, 320'000);
    fake.set("max_limit." + n, 350'000);
    fake.set("clock." + n, 1905);
    fake.set("max_clock." + n, 2100);
    fake.set("pcie_gen." + n, 4);
    fake.set("pcie_width." + n, 16);
    // The mask's bit 0x4 is the one reported as "power limit".
    fake.set("throttle." + n, 0x4);
  }
};

TEST(NvmlOpen, MissingLibraryGivesNothing) {
  EXPECT_FALSE(Telemetry::open_library("kyv-no-such-management-library-here").has_value());
}

TEST(NvmlOpen, LibraryWithoutInitialisationGivesNothing) {
  EXPECT_FALSE(Telemetry::open_library(KYV_FAKE_NVML_WITHOUT_INIT).has_value());
}

// The refusal is scripted before the library is opened, since initialisation happens inside
// open_library. An initialisation that failed must not be paired with a shutdown, hence one call
// of the first and none of the second.
TEST_F(NvmlTest, RefusedInitialisationGivesNothingAndNoShutdown) {
  fake.fail("init");
  EXPECT_FALSE(Telemetry::open_library(KYV_FAKE_NVML).has_value());
  EXPECT_EQ(fake.calls("nvmlInit_v2"), 1u);
  EXPECT_EQ(fake.calls("nvmlShutdown"), 0u);
}

TEST_F(NvmlTest, EachHandleShutsDownOnceWhateverMovesIt) {
  {
    Telemetry first = open();
    EXPECT_EQ(fake.initialised(), 1);
    Telemetry moved = std::move(first);
    Telemetry other = open();
    EXPECT_EQ(fake.initialised(), 2);
    other = std::move(moved);  // shuts `other`'s own NVML down, takes over `moved`'s
    EXPECT_EQ(fake.initialised(), 1);
  }
  // Three Telemetry objects were destroyed at the brace, but two had been moved from, so just
  // `other` had something left to shut down. Two initialisations are thus matched by two
  // shutdowns.
  EXPECT_EQ(fake.initialised(), 0);
  EXPECT_EQ(fake.calls("nvmlInit_v2"), 2u);
  EXPECT_EQ(fake.calls("nvmlShutdown"), 2u);
}

TEST_F(NvmlTest, ReportsSkipCardsThatDoNotOpenAndKeepIndexOrder) {
  fake.set("count", 3);
  script_full_card(0, "NVIDIA GeForce RTX 4080");
  // Card 1 is counted but gives no handle, so it gets no report. From here on a report's position
  // differs from its card index: reports[1] describes card 2.
  fake.fail("handle.1");
  // Card 2: the limit queries, the PCIe width, the name and the throttle mask are refused.
  fake.set("power.2", 95'500);
  fake.fail("limit.2");
  // Set although the enforced limit fails, to show that one refused query leaves its neighbours
  // readable. The max_limit, max_clock and name keys of card 2 are never scripted and are expected
  // to be absent as well.
  fake.set("default_limit.2", 150'000);
  fake.set("clock.2", 1500);
  fake.set("pcie_gen.2", 3);
  fake.fail("pcie_width.2");
  fake.fail("throttle.2");

  const Telemetry nvml = open();
  const std::vector<GpuReport> reports = nvml.gpu_reports();
  ASSERT_EQ(reports.size(), 2u);

  const GpuReport& full = reports[0];
  EXPECT_EQ(full.index, 0u);
  EXPECT_EQ(full.name, "NVIDIA GeForce RTX 4080");
  // Exact comparison of floating-point values works because the scripted numbers give watts that
  // binary can hold exactly, such as 220.0, 95.5 and 180.25. A new value like 95.1 might need a
  // tolerance.
  EXPECT_EQ(full.power_w, 220.0);
  EXPECT_EQ(full.power_limit_w, 320.0);
  EXPECT_EQ(full.default_limit_w, 320.0);
  EXPECT_EQ(full.max_limit_w, 350.0);
  EXPECT_EQ(full.sm_clock_mhz, 1905u);
  EXPECT_EQ(full.max_sm_clock_mhz, 2100u);
  EXPECT_EQ(full.pcie, (PcieLink{4, 16}));
  EXPECT_EQ(full.throttle_reasons, std::vector<std::string>{"power limit"});

  const GpuReport& partial = reports[1];
  EXPECT_EQ(partial.index, 2u);
  // A missing name is an empty string, unlike the numeric readings, which become nullopt.
  EXPECT_EQ(partial.name, "");
  EXPECT_EQ(partial.power_w, 95.5);
  EXPECT_EQ(partial.power_limit_w, std::nullopt);
  EXPECT_EQ(partial.default_limit_w, 150.0);
  EXPECT_EQ(partial.max_limit_w, std::nullopt);
  EXPECT_EQ(partial.sm_clock_mhz, 1500u);
  EXPECT_EQ(partial.max_sm_clock_mhz, std::nullopt);
  EXPECT_EQ(partial.pcie, std::nullopt);  // only one of the two link readings
  EXPECT_TRUE(partial.throttle_reasons.empty());
}

TEST_F(NvmlTest, FailedCountGivesNoReports) {
  fake.fail("count");
  const Telemetry nvml = open();
  EXPECT_EQ(nvml.device_count(), std::nullopt);
  EXPECT_TRUE(nvml.gpu_reports().empty());
  // Without a count there is no index to ask for, so not one handle may be requested.
  EXPECT_EQ(fake.calls("nvmlDeviceGetHandleByIndex_v2"), 0u);
}

TEST(NvmlOpen, MissingQueryEntryPointsLeaveOnlyTheirValuesAbsent) {
  // Scripts the same library that is opened below. The fixture's fake belongs to another path,
  // which is why this test does not use the fixture.
  FakeNvml fake(KYV_FAKE_NVML_WITHOUT_LIMITS);
  fake.set("count", 1);
  fake.set("power.0", 200'000);
  fake.set("default_limit.0", 250'000);
  fake.set_text("name.0", "card");
  auto nvml = Telemetry::open_library(KYV_FAKE_NVML_WITHOUT_LIMITS);
  // An absent query function does not make the open fail, while an absent initialisation function
  // does, as the earlier NvmlOpen test expects.
  ASSERT_TRUE(nvml.has_value());
  const auto reports = nvml->gpu_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].name, "card");
  EXPECT_EQ(reports[0].power_w, 200.0);
  EXPECT_EQ(reports[0].default_limit_w, 250.0);
  EXPECT_EQ(reports[0].power_limit_w, std::nullopt);
  EXPECT_EQ(reports[0].max_limit_w, std::nullopt);
}

// The three blocks build on one another: a scripted failure stays in force, so the fan is still
// refused when the handle is refused too.
TEST_F(NvmlTest, SummaryReadsDeviceZeroEachValueOnItsOwn) {
  fake.set("temperature.0", 64);
  fake.set("fan.0", 55);
  fake.set("power.0", 180'250);
  fake.set("temperature.1", 99);  // never looked at
  {
    // The temporary Telemetry is destroyed at the end of this statement, and the summary is a
    // value that outlives it. Each block therefore opens and closes NVML anew.
    const auto summary = open().gpu_summary();
    EXPECT_EQ(summary.temperature_c, 64u);
    EXPECT_EQ(summary.fan_pct, 55u);
    EXPECT_EQ(summary.power_w, 180.25);
  }
  fake.fail("fan.0");
  {
    const auto summary = open().gpu_summary();
    EXPECT_EQ(summary.temperature_c, 64u);
    EXPECT_EQ(summary.fan_pct, std::nullopt);
    EXPECT_EQ(summary.power_w, 180.25);
  }
  // With no handle for device 0 there is nothing to query, so all three values are absent even
  // though temperature and power are still scripted.
  fake.fail("handle.0");
  {
    const auto summary = open().gpu_summary();
    EXPECT_EQ(summary.temperature_c, std::nullopt);
    EXPECT_EQ(summary.fan_pct, std::nullopt);
    EXPECT_EQ(summary.power_w, std::nullopt);
  }
}

TEST_F(NvmlTest, DriverVersionOrNothing) {
  fake.set_text("driver", "551.86");
  // Each open() here is a fresh handle, so the text is read again after every change of the
  // script.
  EXPECT_EQ(open().driver_version(), "551.86");
  // Longer than NVML's buffer for it: refused by the library, so absent.
  fake.set_text("driver", std::string(100, '9'));
  EXPECT_EQ(open().driver_version(), std::nullopt);
  fake.fail("driver");
  EXPECT_EQ(open().driver_version(), std::nullopt);
}

TEST_F(NvmlTest, ThreadsOpenAndCloseTheirOwnHandlesAtOnce) {
  fake.set("count", 1);
  fake.set("temperature.0", 70);
  // The threads count their successes and leave the checking to the main thread. A refused open or
  // a wrong reading shows up as a total below 160.
  std::atomic<int> opened{0};
  std::atomic<int> read{0};
  std::vector<std::thread> threads;
  // 8 threads with 20 rounds each make 160 opens. A handle is closed at the end of its round, so
  // initialisations and shutdowns of different threads can overlap.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        auto nvml = Telemetry::open_library(KYV_FAKE_NVML);
        if (nvml) {
          ++opened;
          // Comparing the optional with 70u is false when it is empty, so a missing reading is not
          // counted and needs no separate check.
          if (nvml->gpu_summary().temperature_c == 70u) {
            ++read;
          }
        }
      }
    });
  }
  // The lambdas hold references to the local counters, so all threads must have ended before the
  // totals are read or the counters go out of scope. Destroying a joinable std::thread would also
  // end the program.
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(opened.load(), 160);
  EXPECT_EQ(read.load(), 160);
  EXPECT_EQ(fake.initialised(), 0);
}

TEST_F(NvmlTest, DetailLineOfAScriptedCard) {
  fake.set("count", 1);
  script_full_card(0, "NVIDIA GeForce RTX 4080");
  // The reports are taken by value and stay usable after the temporary handle has shut NVML down.
  const auto reports = open().gpu_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(stats::gpu_detail_line(reports[0]),
            "NVML 0 NVIDIA GeForce RTX 4080: 220 of 320 W (default 320, max 350), SM 1905 of "
            "2100 MHz, PCIe gen 4 x16, held back by power limit");
}

// Each case fills a few fields of an otherwise empty report, so the expected line shows which text
// goes with which reading and how the parts join without stray commas.
TEST(StatisticsTexts, DetailLinePartsOnlyWhereReadingsExist) {
  struct Case {
    GpuReport report;
    std::string line;
  };
  auto card = [](std::uint32_t index, std::string name) {
    GpuReport r;
    r.index = index;
    r.name = std::move(name);
    return r;
  };
  std::vector<Case> cases;
  {
    // An empty name keeps its place in the line, which leaves a space before the colon.
    GpuReport r = card(1, "");
    cases.push_back({r, "NVML 1 : clock held back by nothing"});
  }
  {
    GpuReport r = card(2, "A");
    r.power_w = 95.4;
    r.default_limit_w = 150;  // without the enforced limit the extras are not shown
    r.sm_clock_mhz = 1500;
    cases.push_back({r, "NVML 2 A: 95 W, SM 1500 MHz, clock held back by nothing"});
  }
  {
    GpuReport r = card(0, "B");
    // With no power reading the enforced limit gets wording of its own, "limit 300 W", instead of
    // "x of y W". The bracket lists just the extras that exist, here the maximum.
    r.power_limit_w = 300;
    r.max_limit_w = 350;
    r.max_sm_clock_mhz = 2100;  // no current clock: no clock part
    r.throttle_reasons = {"power limit", "idle"};
    cases.push_back({r, "NVML 0 B: limit 300 W (max 350), held back by power limit, idle"});
  }
  {
    GpuReport r = card(3, "C");
    // Watts are rounded to the nearest whole number: 219.6 prints as 220, and 95.4 above prints as
    // 95.
    r.power_w = 219.6;
    r.power_limit_w = 320;
    r.pcie = PcieLink{3, 8};
    cases.push_back({r, "NVML 3 C: 220 of 320 W, PCIe gen 3 x8, clock held back by nothing"});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(stats::gpu_detail_line(c.report), c.line);
  }
}

// The text brings its own leading separator and is empty when both temperatures are missing, so it
// can be appended to the status line without a condition.
TEST(StatisticsTexts, TemperaturesEndTheStatusLineAndFillTheEvent) {
  EXPECT_EQ(stats::temperature_text(64, 45), " | GPU 64C CPU 45C");
  EXPECT_EQ(stats::temperature_text(64, std::nullopt), " | GPU 64C");
  EXPECT_EQ(stats::temperature_text(std::nullopt, 45), " | CPU 45C");
  EXPECT_EQ(stats::temperature_text(std::nullopt, std::nullopt), "");

  auto [sender, receiver] = shared::make_share_queue(4);
  auto record =
      std::make_shared<shared::Shared>(std::move(sender), shared::SharedConfig{},
                                       std::make_shared<testing_support::RecordingOutput>());
  const auto t0 = stats::detail::Clock::now();
  stats::detail::Reporter reporter(record->best(), 0, t0);
  const shared::CounterSnapshot counts;
  // The four readings are GPU temperature, fan, power and processor temperature, in the order of
  // the event fields checked below.
  const auto report = reporter.cycle(t0 + std::chrono::seconds(10), counts, {64, 55, 180.25, 45});
  // Only the end of the line is compared, so changes to the parts before the block estimate do not
  // break this test.
  EXPECT_TRUE(report.line.ends_with("| est. block: unknown | GPU 64C CPU 45C")) << report.line;
  EXPECT_EQ(report.event.gpu_temp_c, 64u);
  EXPECT_EQ(report.event.gpu_fan_pct, 55u);
  EXPECT_EQ(report.event.gpu_power_w, 180.25);
  EXPECT_EQ(report.event.cpu_temp_c, 45u);
  // Leaving out the readings means none are known. The line then ends at the block estimate, and
  // nothing from the previous cycle is carried over.
  const auto bare = reporter.cycle(t0 + std::chrono::seconds(20), counts);
  EXPECT_TRUE(bare.line.ends_with("| est. block: unknown")) << bare.line;
  EXPECT_EQ(bare.event.cpu_temp_c, std::nullopt);
}

TEST(ThrottleReasons, NamedInTableOrderWhateverTheBits) {
  // The order names are reported in, which is not bit order: "idle" is bit 0x1 but comes last.
  const std::vector<std::string> all = {
      "power limit",       "power brake",        "temperature", "temperature (hardware)",
      "hardware slowdown", "application clocks", "sync boost",  "idle"};
  struct Case {
    std::uint64_t mask;
    std::vector<std::string> names;
  };
  // Mask 0x5 is 0x4 plus 0x1 and gives "power limit" before "idle". Mask 0x102 has the unnamed bit
  // 0x100, which is dropped, and 0x2, which is "application clocks".
  const Case cases[] = {
      {0x0, {}},
      {0x5, {"power limit", "idle"}},
      {0x60, {"temperature", "temperature (hardware)"}},
      {0xFF, all},
      {0x100 | 0x8000000000000000ULL, {}},  // bits without a name
      {0x102, {"application clocks"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(telemetry::throttle_reason_names(c.mask), c.names) << std::hex << c.mask;
  }
}

// --- processor temperature ------------------------------------------------------------------

TEST(CpuTemperature, WmiOutputInTenthsOfAKelvin) {
  struct Case {
    const char* output;
    std::optional<std::uint32_t> celsius;
  };
  // The value is divided by 10 and reduced by 273.15: 3032 is 303.2 K, or 30.05 C, giving 30. The
  // range is checked before rounding, so 4232 (150.05 C) and 2731 (-0.05 C) are refused although
  // they would round to 150 and 0. Space around the number is allowed, other text after it is not.
  const Case cases[] = {
      {"3032", 30},
      {"4232", std::nullopt},  // 150.05 C: out of range
      {"2731", std::nullopt},  // below 0 C
      {"", std::nullopt},
      {" \r\n", std::nullopt},
      {"3032\r\n", 30},
      {"  3032.0 ", 30},
      {"2732", 0},    // 0.05 C
      {"3037", 31},   // 30.55 C, half away from zero
      {"4231", 150},  // 149.95 C is in range, rounds up
      {"0", std::nullopt},
      {"-3032", std::nullopt},
      {"abc", std::nullopt},
      {"3032 K", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"1e4", std::nullopt},  // 1000 K
  };
  for (const auto& c : cases) {
    EXPECT_EQ(telemetry::celsius_from_wmi_output(c.output), c.celsius) << '"' << c.output << '"';
  }
}

TEST(CpuTemperature, SysfsMillidegrees) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> celsius;
  };
  // The lower bound is included and the upper one is not: 0 gives 0 and 150000 is refused, while
  // 149999 is in range and rounds up to 150. A number too long for an integer counts as unreadable
  // and must not wrap round.
  const Case cases[] = {
      {"45000\n", 45},         {"45500", 46},
      {"45499", 45},           {"0", 0},
      {"149999", 150},         {"150000", std::nullopt},
      {"-1000", std::nullopt}, {"", std::nullopt},
      {"4x", std::nullopt},    {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(telemetry::celsius_from_millidegrees(c.text), c.celsius) << '"' << c.text << '"';
  }
}

using Clock = telemetry::CpuTempCache::Clock;

TEST(CpuTempCache, FailedFirstAttemptTurnsReadingOffForGood) {
  telemetry::CpuTempCache cache;
  int attempts = 0;
  // Counts its own calls, because the cache answers nullopt whether or not it asked the reader.
  const auto failing = [&]() -> std::optional<std::uint32_t> {
    ++attempts;
    return std::nullopt;
  };
  // The clock's zero point is a valid time for a first call, so the cache must not take it to mean
  // that an attempt has already been made.
  const Clock::time_point t0{};
  EXPECT_EQ(cache.get(t0, failing), std::nullopt);
  // Nine calls, at minutes 1, 8 and so on up to 57, are all more than the retry interval apart
  // from the first attempt's neighbourhood, yet none may reach the reader.
  for (int minutes = 1; minutes <= 60; minutes += 7) {
    EXPECT_EQ(cache.get(t0 + std::chrono::minutes(minutes), failing), std::nullopt);
  }
  EXPECT_EQ(attempts, 1);
  EXPECT_FALSE(cache.supported());
}

TEST(CpuTempCache, AtMostOneAttemptAMinuteAndLaterFailuresAreRetried) {
  telemetry::CpuTempCache cache;
  std::vector<std::optional<std::uint32_t>> script = {40, std::nullopt, 42};
  std::size_t attempts = 0;
  // at() throws if the cache asks a fourth time, so an extra attempt cannot read past the script,
  // and the counter has gone up by then.
  const auto reader = [&]() -> std::optional<std::uint32_t> { return script.at(attempts++); };
  // Starts an hour after the clock's zero point, which leaves room for the call that lies five
  // seconds before t0.
  const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
  using std::chrono::milliseconds;
  using std::chrono::seconds;

  EXPECT_EQ(cache.get(t0, reader), 40u);
  EXPECT_EQ(cache.get(t0 + milliseconds(59'999), reader), 40u);  // 59 whole seconds
  EXPECT_EQ(cache.get(t0 - seconds(5), reader), 40u);            // clock went backwards
  EXPECT_EQ(attempts, 1u);

  // A failure after a first success replaces the cached 40 with nothing, so a stale temperature is
  // not shown. The minute now runs from this attempt: second 119 is 59 seconds later and still
  // cached, second 120 asks again.
  EXPECT_EQ(cache.get(t0 + seconds(60), reader), std::nullopt);  // the failed second attempt
  EXPECT_EQ(cache.get(t0 + seconds(119), reader), std::nullopt);
  EXPECT_EQ(attempts, 2u);
  EXPECT_TRUE(cache.supported());

  EXPECT_EQ(cache.get(t0 + seconds(120), reader), 42u);
  EXPECT_EQ(attempts, 3u);
}

TEST(CpuTempCache, ReaderThatThrowsCountsAsAFailedAttempt) {
  telemetry::CpuTempCache cache;
  const auto throwing = []() -> std::optional<std::uint32_t> {
    throw std::runtime_error("sensor gone");
  };
  // The exception must stay inside the cache. As this was the first attempt, it also turns reading
  // off, just as a returned nullopt does.
  EXPECT_EQ(cache.get(Clock::time_point{}, throwing), std::nullopt);
  EXPECT_FALSE(cache.supported());
}

// --- running the sensor's query program ---------------------------------------------------

TEST(ChildOutput, CapturesStandardOutputOnly) {
  const auto output =
      platform::run_for_output(KYV_CRASH_HELPER, {"print"}, std::chrono::seconds(20));
  ASSERT_TRUE(output.has_value());
  std::string seen = *output;
  std::erase(seen, '\r');  // text-mode standard output on Windows writes CR LF
  EXPECT_EQ(seen, " 3032\n");
  // The raw output goes to the parser with its leading space and line end, which joins the two
  // steps of a real reading.
  EXPECT_EQ(telemetry::celsius_from_wmi_output(*output), 30u);
}

TEST(ChildOutput, ArgumentsArriveUnchanged) {
  // Windows passes a program one command line, so arguments must be quoted in a way the child
  // splits back into the same strings. An empty argument, inner quotes, a final backslash after a
  // space and backslashes before a quote are the cases where simple quoting goes wrong.
  const std::vector<std::string> arguments = {
      "(Get-CimInstance -Namespace root/wmi | Select-Object -First 1).CurrentTemperature",
      "",
      "say \"hi\"",
      "C:\\dir with space\\",
      "back\\\\\"slash",
  };
  // The first argument selects what the helper does. It prints the ones after it, one to a line,
  // so the empty argument shows up as an empty line.
  std::vector<std::string> full = {"echo-args"};
  full.insert(full.end(), arguments.begin(), arguments.end());
  const auto output = platform::run_for_output(KYV_CRASH_HELPER, full, std::chrono::seconds(20));
  ASSERT_TRUE(output.has_value());
  std::string expected;
  for (const auto& argument : arguments) {
    expected += argument + "\n";
  }
  // Text-mode standard output on Windows writes CR LF.
  std::string seen = *output;
  std::erase(seen, '\r');
  EXPECT_EQ(seen, expected);
}

TEST(ChildOutput, OutputBeyondTheLimitIsDropped) {
  // The last argument limits the captured output to 4 bytes. Longer output is cut to "0123" and
  // still counts as a success.
  const auto output = platform::run_for_output(KYV_CRASH_HELPER, {"echo-args", "0123456789"},
                                               std::chrono::seconds(20), 4);
  EXPECT_EQ(output, "0123");
}

TEST(ChildOutput, AProgramThatDoesNotEndInTimeIsKilledAndGivesNothing) {
  // The steady clock is used because a change of the system time during the wait would distort the
  // measured span.
  const auto begun = std::chrono::steady_clock::now();
  const auto output =
      platform::run_for_output(KYV_CRASH_HELPER, {"hang"}, std::chrono::milliseconds(500));
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_EQ(output, std::nullopt);
  // The upper bound is far above the 500 ms limit to allow for slow machines, while the lower one
  // shows that the program was given its full time.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_GE(took, std::chrono::milliseconds(500));
}

TEST(ChildOutput, AMissingProgramGivesNothing) {
  const auto missing = std::filesystem::path(::testing::TempDir()) / "kyv-no-such-program";
  // The path lies in the test's temporary directory, so no program of that name is found by a
  // search. An empty program name must give nothing too.
  EXPECT_EQ(platform::run_for_output(missing.string(), {}, std::chrono::seconds(5)), std::nullopt);
  EXPECT_EQ(platform::run_for_output("", {}, std::chrono::seconds(5)), std::nullopt);
}

// --- the sysfs sensor search ----------------------------------------------------------------

class SysfsTree : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ =
        std::filesystem::path(::testing::TempDir()) / (std::string("kyv_sysfs_") + info->name());
    // A run that was broken off may have left its tree behind, and old files would be found as
    // sensors. The directory carries the test's name, so the tests of this fixture do not share
    // one.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code does not throw, so a failed clean-up does not turn a passed
    // test into a failed one.
    std::filesystem::remove_all(root_, ignored);
  }

  // Files relative to the tree's root, with their contents.
  void write(const std::map<std::string, std::string>& files) {
    for (const auto& [relative, content] : files) {
      const auto path = root_ / relative;
      std::filesystem::create_directories(path.parent_path());
      // Binary mode keeps the line ends as given on Windows too. The temporary stream is closed at
      // the end of the statement, so the content is on file before the search reads it.
      std::ofstream(path, std::ios::binary) << content;
    }
  }

  std::string relative(const std::filesystem::path& path) const {
    // generic_string uses forward slashes on every platform, so the expected paths can be written
    // in one form.
    return path.lexically_relative(root_).generic_string();
  }

  std::filesystem::path root_;
};

TEST_F(SysfsTree, PicksTheCpuDriversPackageSensor) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    std::optional<std::uint32_t> celsius;
  };
  // The numbers within a case differ, so the result tells which sensor was chosen: 61 can only
  // come from the package sensor, as core 0 would give 50 and the ACPI driver 28.
  const Case cases[] = {
      {"intel coretemp: the package before the cores",
       {{"class/hwmon/hwmon0/name", "acpitz\n"},
        {"class/hwmon/hwmon0/temp1_input", "27800\n"},
        {"class/hwmon/hwmon1/name", "coretemp\n"},
        {"class/hwmon/hwmon1/temp1_input", "50000\n"},
        {"class/hwmon/hwmon1/temp1_label", "Core 0\n"},
        {"class/hwmon/hwmon1/temp2_input", "61000\n"},
        {"class/hwmon/hwmon1/temp2_label", "Package id 0\n"}},
       61},
      {"amd k10temp: Tdie before Tctl",
       {{"class/hwmon/hwmon3/name", "k10temp\n"},
        {"class/hwmon/hwmon3/temp1_input", "72000\n"},
        {"class/hwmon/hwmon3/temp1_label", "Tctl\n"},
        {"class/hwmon/hwmon3/temp2_input", "62000\n"},
        {"class/hwmon/hwmon3/temp2_label", "Tdie\n"}},
       62},
      {"thermal zones: the package zone before ACPI",
       {{"class/thermal/thermal_zone0/type", "acpitz\n"},
        {"class/thermal/thermal_zone0/temp", "27800\n"},
        {"class/thermal/thermal_zone1/type", "x86_pkg_temp\n"},
        {"class/thermal/thermal_zone1/temp", "55000\n"}},
       55},
      {"an unreadable preferred sensor falls through to the next",
       {{"class/hwmon/hwmon0/name", "coretemp\n"},
        {"class/hwmon/hwmon0/temp1_input", "garbage\n"},
        {"class/hwmon/hwmon0/temp1_label", "Package id 0\n"},
        {"class/thermal/thermal_zone0/type", "acpitz\n"},
        {"class/thermal/thermal_zone0/temp", "33000\n"}},
       33},
      {"only sensors of other hardware",
       {{"class/hwmon/hwmon0/name", "nvme\n"},
        {"class/hwmon/hwmon0/temp1_input", "40000\n"},
        {"class/thermal/thermal_zone0/type", "iwlwifi_1\n"},
        {"class/thermal/thermal_zone0/temp", "41000\n"}},
       std::nullopt},
      {"out of range",
       {{"class/thermal/thermal_zone0/type", "acpitz\n"},
        {"class/thermal/thermal_zone0/temp", "200000\n"}},
       std::nullopt},
      {"no sysfs at all", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case needs an empty tree, since a sensor left from the case before could answer for one
    // that expects nothing.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    write(c.files);
    EXPECT_EQ(telemetry::read_sysfs_cpu_temperature(root_), c.celsius) << c.what;
  }
}

TEST_F(SysfsTree, DriversAndZonesGoByNumberNotByName) {
  // Sorted as text, hwmon10 would come before hwmon2 and temp10 before temp9. By number, hwmon2
  // leads whichever driver it has, the hwmon sensors come before the thermal zones, and hwmonX
  // adds nothing to the list.
  write({{"class/hwmon/hwmon10/name", "coretemp\n"},
         {"class/hwmon/hwmon10/temp1_input", "1000\n"},
         {"class/hwmon/hwmon2/name", "k10temp\n"},
         {"class/hwmon/hwmon2/temp1_input", "2000\n"},
         {"class/hwmon/hwmon2/temp10_input", "3000\n"},
         {"class/hwmon/hwmon2/temp9_input", "4000\n"},
         {"class/hwmon/hwmonX/name", "coretemp\n"},
         {"class/thermal/thermal_zone11/type", "acpitz\n"},
         {"class/thermal/thermal_zone11/temp", "5000\n"},
         {"class/thermal/thermal_zone3/type", "cpu-thermal\n"},
         {"class/thermal/thermal_zone3/temp", "6000\n"}});
  std::vector<std::string> files;
  for (const auto& path : telemetry::cpu_sensor_files(root_)) {
    files.push_back(relative(path));
  }
  const std::vector<std::string> expected = {
      "class/hwmon/hwmon2/temp1_input",   "class/hwmon/hwmon2/temp9_input",
      "class/hwmon/hwmon2/temp10_input",  "class/hwmon/hwmon10/temp1_input",
      "class/thermal/thermal_zone3/temp", "class/thermal/thermal_zone11/temp",
  };
  EXPECT_EQ(files, expected);
}

}  // namespace

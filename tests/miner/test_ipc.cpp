// Event lines: the number and escape rules, and every event type's keys in order.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "ipc/ipc.hpp"

namespace {

TEST(FormatNumber, FollowsTheWritingRule) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {5.0, "5.0"},
      {-5.0, "-5.0"},
      {0.1, "0.1"},
      {1234.5678, "1234.5678"},
      {1e-5, "0.00001"},  // lower bound is positional
      {-1e-5, "-0.00001"},
      {9.99e-6, "9.99e-6"},  // just below: exponent form
      {1.5e-7, "1.5e-7"},
      {1e16, "1e16"},  // upper bound is exponent form
      {9999999999999998.0, "9999999999999998.0"},
      {1.2345e20, "1.2345e20"},
      {-2.5e-300, "-2.5e-300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.30000000000000004, "0.30000000000000004"},  // shortest that reads back exactly
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ipc::format_number(c.value), c.text) << "value " << c.value;
  }
}

TEST(FormatNumber, EveryFiniteTextReadsBackAsTheSameDouble) {
  for (const double value : {1e-5, 9.99e-6, 1.5e-7, 1e16, 0.1, 123456.789, 6.02214076e23,
                             2.2250738585072014e-308, 4294967295.0}) {
    const std::string text = ipc::format_number(value);
    EXPECT_EQ(std::stod(text), value) << text;
    EXPECT_EQ(text.find('+'), std::string::npos) << text;
  }
}

std::string json_quoted(std::string_view text) {
  std::string out;
  ipc::append_string(out, text);
  return out;
}

TEST(AppendString, EscapesQuotesBackslashesAndControlCharacters) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\miner", R"("C:\\miner")"},
      {"a\bb\tc\nd\fe\rf", R"("a\bb\tc\nd\fe\rf")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},  // DEL is not a control below U+0020
      {"a/b", "\"a/b\""},                          // "/" stays as is
      {"Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      // Bytes that are not UTF-8 would make the whole line unreadable: each bad run is U+FFFD.
      {"bad\xFFtail", "\"bad\xEF\xBF\xBDtail\""},
      {"cut\xE2\x82", "\"cut\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_quoted(c.in), c.out);
    EXPECT_TRUE(nlohmann::json::accept(json_quoted(c.in))) << c.out;
  }
}

TEST(FormatEvent, WritesEveryTypeWithItsKeysInOrder) {
  ipc::Event::Stats stats;
  stats.hashrate = 1500.5;
  stats.hashrate_gpu = 1000;
  stats.hashrate_cpu = 500.5;
  stats.accepted = 10;
  stats.rejected = 2;
  stats.stale = 1;
  stats.accepted_per_min = 0.5;
  stats.best_share = 1e-7;
  stats.best_share_network_difficulty = 2;
  stats.blocks = 0;
  stats.network_difficulty = 0.001;
  stats.job_height = 4294967295U;
  ipc::Event::Stats full = stats;
  full.best_share_age_secs = 12.0;
  full.eta_secs = std::nan("");
  full.pool_rtt_ms = 35.25;
  full.gpu_temp_c = 61;
  full.gpu_fan_pct = 40;
  full.gpu_power_w = 180.5;
  full.cpu_temp_c = 55;

  const struct {
    ipc::Event event;
    const char* line;
  } cases[] = {
      {ipc::Event::Startup{"2.4.0", "gpu", {"CUDA #0: RTX 4090", "OpenCL 0.1: gfx1100"}, 0, 8},
       R"({"type":"startup","version":"2.4.0","backend":"gpu","gpus":["CUDA #0: RTX 4090","OpenCL 0.1: gfx1100"],"cpu_threads":0,"cpu_fallback_threads":8})"},
      {ipc::Event::Pow{"KYVHash", "gpu+cpu"},
       R"({"type":"pow","algo":"KYVHash","devices":"gpu+cpu"})"},
      {ipc::Event::Status{ipc::PoolState::connecting, "connection lost, retrying in 4s"},
       R"({"type":"status","state":"connecting","message":"connection lost, retrying in 4s"})"},
      {ipc::Event::Status{ipc::PoolState::authorized, "a"},
       R"({"type":"status","state":"authorized","message":"a"})"},
      {ipc::Event::Status{ipc::PoolState::mining, "a"},
       R"({"type":"status","state":"mining","message":"a"})"},
      {ipc::Event::Status{ipc::PoolState::preparing, "a"},
       R"({"type":"status","state":"preparing","message":"a"})"},
      {ipc::Event::Status{ipc::PoolState::error, "bad \"x\"\\\n"},
       R"({"type":"status","state":"error","message":"bad \"x\"\\\n"})"},
      {ipc::Event::Log{"GPU 0: kernel ready"}, R"({"type":"log","message":"GPU 0: kernel ready"})"},
      {stats,
       R"({"type":"stats","hashrate":1500.5,"hashrate_gpu":1000.0,"hashrate_cpu":500.5,"accepted":10,"rejected":2,"stale":1,"accepted_per_min":0.5,"best_share":1e-7,"best_share_network_difficulty":2.0,"best_share_age_secs":null,"blocks":0,"eta_secs":null,"network_difficulty":0.001,"job_height":4294967295,"pool_rtt_ms":null,"gpu_temp_c":null,"gpu_fan_pct":null,"gpu_power_w":null,"cpu_temp_c":null})"},
      {full,
       R"({"type":"stats","hashrate":1500.5,"hashrate_gpu":1000.0,"hashrate_cpu":500.5,"accepted":10,"rejected":2,"stale":1,"accepted_per_min":0.5,"best_share":1e-7,"best_share_network_difficulty":2.0,"best_share_age_secs":12.0,"blocks":0,"eta_secs":null,"network_difficulty":0.001,"job_height":4294967295,"pool_rtt_ms":35.25,"gpu_temp_c":61,"gpu_fan_pct":40,"gpu_power_w":180.5,"cpu_temp_c":55})"},
      {ipc::Event::Share{true, false}, R"({"type":"share","accepted":true,"stale":false})"},
      {ipc::Event::Share{false, true}, R"({"type":"share","accepted":false,"stale":true})"},
      {ipc::Event::Block{"00000000ffff"}, R"({"type":"block","hash":"00000000ffff"})"},
      {ipc::Event::NewBlockHeight{123456, 0.05},
       R"({"type":"newblockheight","height":123456,"network_difficulty":0.05})"},
      {ipc::Event::Tables{1, 117, 2048, true, 118, 3.5},
       R"({"type":"tables","gpu":1,"window":117,"mib":2048,"tuning":true,"tried":118,"gain_pct":3.5})"},
      {ipc::Event::Tables{0, 16, 512, false, std::nullopt, std::nullopt},
       R"({"type":"tables","gpu":0,"window":16,"mib":512,"tuning":false,"tried":null,"gain_pct":null})"},
      {ipc::Event::Probe{{}, 8, "baseline"},
       R"({"type":"probe","gpus":[],"cpu_cores":8,"cpu_path":"baseline"})"},
      {ipc::Event::Probe{{"CUDA #0: A", "OpenCL 1.0: A"}, 16, "avx512_ifma"},
       R"({"type":"probe","gpus":["CUDA #0: A","OpenCL 1.0: A"],"cpu_cores":16,"cpu_path":"avx512_ifma"})"},
  };
  for (const auto& c : cases) {
    const std::string line = ipc::format_event(c.event);
    EXPECT_EQ(line, c.line);
    // Every line is one JSON object a reader can take apart, with "type" first.
    const auto parsed = nlohmann::json::parse(line);
    EXPECT_TRUE(parsed.is_object());
    EXPECT_EQ(line.rfind(R"({"type":")", 0), 0U);
    EXPECT_EQ(parsed["type"], std::string(ipc::type_name(c.event)));
  }
}

}  // namespace

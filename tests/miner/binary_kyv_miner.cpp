// Runs the built kyv-miner: what a supervising program sees of it (output, exit status).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "uint.hpp"
#ifndef _WIN32
#include "support/affinity_posix.hpp"
#endif

#ifndef KYV_MINER_EXE
#error "KYV_MINER_EXE must name the kyv-miner executable"
#endif

namespace {

const char* const VARIABLES[] = {
    "KYV_MODE",        "KYV_POOL",      "KYV_USER",   "KYV_WALLET",      "KYV_WORKER",
    "KYV_PASSWORD",    "KYV_BACKEND",   "KYV_GPU_ID", "KYV_THREADS",     "KYV_INTENSITY",
    "KYV_REQUIRE_GPU", "kyv_intensity", "kyv_user",   "KYV_PRODUCT_PATH"};

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A directory of this test process alone: several builds may run this test at once.
const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    const auto path = std::filesystem::path(::testing::TempDir()) /
                      ("kyv_miner_binary_" + std::to_string(std::random_device{}()) + "_" +
                       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(path);
    return path;
  }();
  return dir;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

class MinerBinary : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void TearDownTestSuite() {
    std::error_code ignored;
    std::filesystem::remove_all(scratch_dir(), ignored);
  }

  static void clear() {
    for (const char* name : VARIABLES) {
      ASSERT_TRUE(platform::unset_env(name));
    }
  }

  // Runs the miner with `args` (plain words, no quoting needed) and the given variables.
  // `prefix` goes before the command (a POSIX time limit, say).
  Outcome run(const std::string& args, const std::map<std::string, std::string>& env = {},
              const std::string& prefix = "") {
    for (const auto& [name, value] : env) {
      EXPECT_TRUE(platform::set_env(name, value));
    }
    const auto out = scratch_dir() / "out.txt";
    const auto err = scratch_dir() / "err.txt";
    const std::string command = prefix + "\"" KYV_MINER_EXE "\" " + args + " >\"" + out.string() +
                                "\" 2>\"" + err.string() + "\"";
    // cmd.exe drops the first and the last quote of a command that starts with one, so there
    // the whole command goes in one more pair.
    const std::string shell_command = have_posix_shell() ? command : "\"" + command + "\"";
    Outcome result;
    result.status = platform::system_exit_status(std::system(shell_command.c_str()));
    result.out = read_file(out);
    result.err = read_file(err);
    clear();
    return result;
  }

  // What a miner left running wrote before it was stopped.
  struct Watched {
    bool was_running = false;  // still running when it was stopped
    std::string out;
    std::string err;
  };

  // Starts the miner in the background (POSIX shell only), waits until `done` holds for what
  // it has written so far, or a limit long enough for a loaded machine passes, then stops it.
  Watched run_until(const std::string& args,
                    const std::function<bool(const std::string&, const std::string&)>& done) {
    const auto out = scratch_dir() / "watched_out.txt";
    const auto err = scratch_dir() / "watched_err.txt";
    const auto pid_file = scratch_dir() / "watched_pid.txt";
    // The shell opens the files after it has answered: what an earlier run left in them must
    // not meet `done` meanwhile.
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    const std::string start = "\"" KYV_MINER_EXE "\" " + args + " >\"" + out.string() + "\" 2>\"" +
                              err.string() + "\" </dev/null & echo $! >\"" + pid_file.string() +
                              "\"";
    Watched result;
    if (std::system(start.c_str()) != 0) {
      ADD_FAILURE() << "could not start: " << start;
      return result;
    }
    const std::string pid = lines_of(read_file(pid_file)).at(0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!done(read_file(out), read_file(err)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    result.was_running = std::system(("kill " + pid + " 2>/dev/null").c_str()) == 0;
    while (std::system(("kill -0 " + pid + " 2>/dev/null").c_str()) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    result.out = read_file(out);
    result.err = read_file(err);
    clear();
    return result;
  }

  // A POSIX shell that can run commands (not merely a file named /bin/sh, as under Wine).
  static bool have_posix_shell() {
    static const bool found = std::system("/bin/sh -c true >/dev/null 2>&1") == 0;
    return found;
  }
};

TEST_F(MinerBinary, VersionAndHelpEndWithZero) {
  const Outcome version = run("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kyv-miner " KYV_VERSION "\n");
  EXPECT_EQ(version.err, "");

  const Outcome brief = run("-h");
  const Outcome full = run("--help", {{"KYV_PASSWORD", "do-not-show-me"}});
  const Outcome json_help = run("--json --help");
  for (const Outcome* help : {&brief, &full, &json_help}) {
    EXPECT_EQ(help->status, 0);
    EXPECT_TRUE(help->out.starts_with("Usage: kyv-miner")) << help->out;
    EXPECT_NE(help->out.find("[env: KYV_PASSWORD]"), std::string::npos);
    EXPECT_EQ(help->err, "");
  }
  EXPECT_EQ(full.out.find("do-not-show-me"), std::string::npos);
  EXPECT_EQ(full.out, json_help.out);  // --json does not turn help into events
  EXPECT_NE(brief.out, full.out);
  EXPECT_NE(full.out.find("For rented GPU machines"), std::string::npos);
  EXPECT_EQ(brief.out.find("For rented GPU machines"), std::string::npos);
}

TEST_F(MinerBinary, ProbeListsTheHardwareWithoutAUser) {
  const Outcome json = run("--probe --json");
  EXPECT_EQ(json.status, 0);
  const auto lines = lines_of(json.out);
  ASSERT_EQ(lines.size(), 1U) << json.out;
  const auto event = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(event["type"], "probe");
  ASSERT_TRUE(event["gpus"].is_array());
  ASSERT_TRUE(event["cpu_cores"].is_number_unsigned());
  EXPECT_GE(event["cpu_cores"].get<std::uint64_t>(), 1U);
  EXPECT_EQ(lines[0].rfind(R"({"type":"probe","gpus":[)", 0), 0U);

  const Outcome text = run("--probe");
  EXPECT_EQ(text.status, 0);
  EXPECT_TRUE(text.out.starts_with("GPUs: [")) << text.out;
  ASSERT_TRUE(event["cpu_path"].is_string());
  EXPECT_NE(text.out.find("], CPU cores: " + event["cpu_cores"].dump() +
                          ", CPU path: " + event["cpu_path"].get<std::string>() + "\n"),
            std::string::npos)
      << text.out;
}

#ifndef _WIN32
// "All cores" is what the miner may run on, as `taskset -c 0-3 kyv-miner --probe` asks: the
// probe's count and --threads 0 follow the affinity mask the miner starts with (here inherited
// from a test thread that narrowed its own, as taskset narrows its child's).
TEST_F(MinerBinary, AllCoresAreTheProcessorsTheMinerMayRunOn) {
  const std::vector<int> allowed = testing_support::allowed_processors();
  if (allowed.size() < 2) {
    GTEST_SKIP() << "one processor only: there is nothing to narrow";
  }
  for (const std::size_t count : {std::size_t{1}, std::min<std::size_t>(4, allowed.size() - 1)}) {
    SCOPED_TRACE(std::to_string(count) + " processor(s) allowed");
    const std::vector<int> cpus(allowed.begin(), allowed.begin() + static_cast<long>(count));
    EXPECT_TRUE(testing_support::run_narrowed(cpus, [&] {
      const Outcome probe = run("--probe --json");
      ASSERT_EQ(probe.status, 0) << probe.err;
      ASSERT_FALSE(probe.out.empty()) << probe.err;
      const auto event = nlohmann::json::parse(lines_of(probe.out).front());
      EXPECT_EQ(event["cpu_cores"], count) << probe.out;

      // Nothing listens on port 1; the start-up event comes before the first connection.
      const Watched mining =
          run_until("--json --user kyvtest.rig --pool 127.0.0.1:1 --backend cpu --threads 0",
                    [](const std::string& out, const std::string&) {
                      return out.find(R"("type":"startup")") != std::string::npos;
                    });
      ASSERT_FALSE(mining.out.empty()) << mining.err;
      const auto startup = nlohmann::json::parse(lines_of(mining.out).front());
      EXPECT_EQ(startup["type"], "startup") << mining.out;
      EXPECT_EQ(startup["cpu_threads"], count) << mining.out;
    }));
  }
}
#endif

// KYV_PRODUCT_PATH only narrows the CPU arithmetic's path: the baseline path always runs, and a
// path the processor lacks or an unknown name is refused with one line, the fastest path kept.
TEST_F(MinerBinary, ProductPathVariableOnlyNarrows) {
  const auto probe = [this](const char* value) {
    const Outcome o = run("--probe --json", {{"KYV_PRODUCT_PATH", value}});
    EXPECT_EQ(o.status, 0) << value;
    const auto lines = lines_of(o.out);
    EXPECT_EQ(lines.size(), 1U) << o.out;
    // The library writes its line to a text-mode standard error: CR LF on Windows.
    std::string err = o.err;
    if (err.ends_with("\r\n")) {
      err.erase(err.size() - 2, 1);
    }
    return std::pair{lines.empty() ? std::string{}
                                   : nlohmann::json::parse(lines[0])["cpu_path"].get<std::string>(),
                     err};
  };
  const auto [fastest, quiet] = probe("");
  EXPECT_EQ(quiet, "");
  std::vector<std::string> order;
  for (const kyv::detail::Path path : kyv::detail::all_paths) {
    order.emplace_back(kyv::detail::path_name(path));
  }
  const auto top = std::find(order.begin(), order.end(), fastest);
  ASSERT_NE(top, order.end()) << fastest;
  for (auto name = order.begin(); name != order.end(); ++name) {
    SCOPED_TRACE(*name);
    const auto [used, err] = probe(name->c_str());
    if (name <= top) {
      EXPECT_EQ(used, *name);
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(used, fastest);
      EXPECT_EQ(err, "kyvhash: KYV_PRODUCT_PATH=" + *name +
                         ": this processor lacks that path - using " + fastest + "\n");
    }
  }
  const auto [used, err] = probe("AVX2");
  EXPECT_EQ(used, fastest);
  EXPECT_EQ(err,
            "kyvhash: KYV_PRODUCT_PATH=AVX2: unknown path (baseline, bmi2_adx, avx2 or "
            "avx512_ifma) - using " +
                fastest + "\n");
}

TEST_F(MinerBinary, UsageErrorsEndWithTwo) {
  const Outcome no_user = run("--pool 127.0.0.1:1");
  EXPECT_EQ(no_user.status, 2);
  EXPECT_EQ(no_user.out, "");
  EXPECT_EQ(no_user.err,
            "kyv-miner: set --user <address[.rig]>, or --wallet with an optional --rig\n");

  // Plain text even with --json: JSON mode is not set when parsing fails.
  const Outcome bad = run("--json --intensity 0");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("--intensity"), std::string::npos) << bad.err;

  // A variable under another letter case is copied to its exact name before parsing.
  const Outcome lower = run("--probe", {{"kyv_intensity", "0"}});
  EXPECT_EQ(lower.status, 2) << lower.out << lower.err;
  EXPECT_NE(lower.err.find("KYV_INTENSITY"), std::string::npos) << lower.err;
}

TEST_F(MinerBinary, NoGpuWhereOneIsRequiredEndsWithOne) {
  // This build detects no GPU, so every backend that needs one has none.
  const std::string require_gpu =
      "kyv-miner: no GPU found, and --require-gpu is set.\n"
      "  On a container host this usually means the NVIDIA runtime\n"
      "  is not in use, so no device ever reached the container.\n";
  const struct {
    const char* args;
    std::map<std::string, std::string> env;
    std::string err;
  } cases[] = {
      {"--user u --require-gpu", {}, require_gpu},
      {"--user u", {{"KYV_REQUIRE_GPU", "true"}}, require_gpu},
      {"--user u --json --require-gpu --pool 127.0.0.1:1", {}, require_gpu},
      {"--user u --backend cuda", {}, "kyv-miner: no CUDA device found\n"},
      {"--user u --backend cuda --gpu-id 0", {}, "kyv-miner: no CUDA device found\n"},
      {"--user u --backend opencl --require-gpu", {}, "kyv-miner: no OpenCL GPU found\n"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = run(c.args, c.env);
    EXPECT_EQ(outcome.status, 1) << c.args;
    EXPECT_EQ(outcome.out, "") << c.args;
    EXPECT_EQ(outcome.err, c.err) << c.args;
  }
  // The account is settled before any GPU is looked for.
  const Outcome no_user = run("--backend cuda");
  EXPECT_EQ(no_user.status, 2);
  // The probe lists hardware whatever the backend and GPU id ask for.
  const Outcome probe = run("--probe --backend cuda --gpu-id 7 --require-gpu");
  EXPECT_EQ(probe.status, 0) << probe.err;
  EXPECT_TRUE(probe.out.starts_with("GPUs: [")) << probe.out;
}

TEST_F(MinerBinary, AReaderThatWentAwayIsNotACrash) {
  if (!have_posix_shell()) {
    GTEST_SKIP() << "needs a POSIX shell";
  }
  // The reader exits before the miner writes: every write fails with a broken pipe.
  const auto status_file = scratch_dir() / "status.txt";
  const std::string command = "/bin/sh -c '{ sleep 0.3; \"" KYV_MINER_EXE "\" --help; echo $? >\"" +
                              status_file.string() + "\"; } | head -c 0'";
  ASSERT_EQ(platform::system_exit_status(std::system(command.c_str())), 0);
  EXPECT_EQ(read_file(status_file), "0\n");
}

TEST_F(MinerBinary, JsonModeKeepsStandardOutputToEventLines) {
  if (!have_posix_shell()) {
    GTEST_SKIP() << "needs a POSIX shell";
  }
  // Nothing listens on port 1: the pool session fails at once and the loop backs off. With the
  // backend cpu, --require-gpu has no effect; the intensity line is text, so it stays out.
  const std::string connecting =
      R"({"type":"status","state":"connecting","message":"connection lost, retrying in 1s"})";
  const Watched json = run_until(
      "--json --user kyvtest.rig --pool 127.0.0.1:1 --backend cpu --threads 1 --require-gpu "
      "--intensity 40",
      [&](const std::string& out, const std::string& err) {
        return out.find(connecting) != std::string::npos &&
               err.find(" - reconnecting in 2s\n") != std::string::npos;
      });
  EXPECT_TRUE(json.was_running);
  const auto lines = lines_of(json.out);
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with(R"({"type":")") && line.ends_with("}")) << line;
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  }
  EXPECT_EQ(lines[0], R"({"type":"startup","version":")" KYV_VERSION
                      R"(","backend":"cpu","gpus":[],"cpu_threads":1,"cpu_fallback_threads":0})");
  EXPECT_NE(json.out.find(connecting), std::string::npos) << json.out;
  EXPECT_NE(json.err.find("[pool] connection error: "), std::string::npos) << json.err;
  EXPECT_NE(json.err.find(" - reconnecting in 1s\n"), std::string::npos) << json.err;
  EXPECT_NE(json.err.find(" - reconnecting in 2s\n"), std::string::npos) << json.err;

  const Watched text = run_until("--user kyvtest.rig --pool 127.0.0.1:1 --threads 1 --intensity 40",
                                 [](const std::string& out, const std::string&) {
                                   return out.find("[miner] intensity 40%\n") != std::string::npos;
                                 });
  EXPECT_TRUE(text.was_running);
  const auto text_lines = lines_of(text.out);
  ASSERT_GE(text_lines.size(), 3U) << text.out;
  EXPECT_EQ(text_lines[0], "[gpu] no GPU found - mining on CPU");
  EXPECT_EQ(text_lines[1], "kyv-miner " KYV_VERSION " - 0 GPU(s), 1 CPU thread(s)");
  EXPECT_NE(text.out.find("[miner] intensity 40%\n"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("{\"type\""), std::string::npos) << text.out;
}

}  // namespace

// Discovery and opening with scripted drivers: which lists each backend kind asks, the removal
// of one OpenCL card seen by two platforms, --gpu-id, the CUDA-to-OpenCL pairing rules and what
// the fallback prints and opens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/discovery.hpp"

namespace {

using backend::BackendKind;
using backend::Drivers;
using backend::GpuDevice;
using Cuda = GpuDevice::Cuda;
using OpenCl = GpuDevice::OpenCl;
using List = std::vector<GpuDevice>;

// Drivers answering from fixed lists, counting what was asked and recording what was printed
// and opened.
struct Script {
  // With no arguments there are no cards and opening succeeds, so a test names only what it needs.
  explicit Script(List c = {}, List o = {}, std::string error = {})
      : cuda(std::move(c)), opencl(std::move(o)), cuda_error(std::move(error)) {}

  List cuda;
  List opencl;
  std::string cuda_error;  // opening any CUDA card fails with this when not empty
  int cuda_asked = 0;
  int opencl_asked = 0;
  std::vector<std::string> printed;
  std::vector<std::string> opened;  // labels, in order

  // The callbacks capture this, so the Script must stay alive and in place for as long as the
  // returned Drivers are used.
  Drivers drivers() {
    return {[this] {
              ++cuda_asked;
              return cuda;
            },
            [this] {
              ++opencl_asked;
              return opencl;
            },
            [this](const GpuDevice& d) -> backend::OpenResult {
              // The label is recorded before the outcome is decided, so failed attempts appear in
              // the list too.
              opened.push_back(d.label());
              if (d.is_cuda() && !cuda_error.empty()) {
                return std::unexpected(cuda_error);
              }
              // The tests look only at whether opening succeeded, and a Closed backend is enough
              // for that.
              return std::make_unique<backend::Closed>();
            },
            [this](std::string_view line) { printed.emplace_back(line); }};
  }
};

TEST(Discovery, KindDecidesWhichListsAreAsked) {
  const List nvidia = {Cuda{"RTX A", 0}, Cuda{"RTX B", 1}};
  // The second entry is the first CUDA card seen through OpenCL. It is expected back unchanged, so
  // the listing does not pair cards across the two interfaces.
  const List others = {OpenCl{"gfx1100", "AMD", 0, 0}, OpenCl{"RTX A", "NVIDIA Corporation", 1, 0}};
  struct Case {
    BackendKind kind;
    List cuda;
    List expected;
    int cuda_asked;
    int opencl_asked;
  };
  // OpenCL is asked only when auto finds no CUDA card, or when it is chosen outright. Kind cuda
  // with no cards gives an empty list and does not turn to OpenCL.
  const std::vector<Case> cases = {
      {BackendKind::auto_, nvidia, nvidia, 1, 0},  {BackendKind::auto_, {}, others, 1, 1},
      {BackendKind::cuda, nvidia, nvidia, 1, 0},   {BackendKind::cuda, {}, {}, 1, 0},
      {BackendKind::opencl, nvidia, others, 0, 1}, {BackendKind::cpu, nvidia, nvidia, 1, 0},
  };
  for (const auto& c : cases) {
    Script s{c.cuda, others};
    const auto found = backend::find_gpus(c.kind, std::nullopt, s.drivers());
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, c.expected) << static_cast<int>(c.kind);
    EXPECT_EQ(s.cuda_asked, c.cuda_asked) << static_cast<int>(c.kind);
    EXPECT_EQ(s.opencl_asked, c.opencl_asked) << static_cast<int>(c.kind);
  }
}

TEST(Discovery, GpuIdKeepsOnePositionOrIsOutOfRange) {
  // The ordinals 0 and 3 leave a gap on purpose: --gpu-id is a position in the list, so id 1
  // selects the card with ordinal 3.
  Script s{{Cuda{"A", 0}, Cuda{"B", 3}}, {}};
  EXPECT_EQ(backend::find_gpus(BackendKind::cuda, 1, s.drivers()), (List{Cuda{"B", 3}}));
  EXPECT_EQ(backend::find_gpus(BackendKind::cuda, 0, s.drivers()), (List{Cuda{"A", 0}}));
  EXPECT_EQ(backend::find_gpus(BackendKind::cuda, 5, s.drivers()).error(),
            "kyv-miner: --gpu-id 5 is out of range - 2 GPU(s) detected, valid ids are 0..=1");
  // An id equal to the number of cards is the first invalid one.
  EXPECT_EQ(backend::find_gpus(BackendKind::cuda, 2, s.drivers()).error(),
            "kyv-miner: --gpu-id 2 is out of range - 2 GPU(s) detected, valid ids are 0..=1");
  Script none;
  // With no cards at all, an id gives an empty list and not an error, so no message has to name a
  // range of valid ids that does not exist.
  EXPECT_EQ(backend::find_gpus(BackendKind::auto_, 0, none.drivers()), List{});
}

TEST(Discovery, DedupOpencl) {
  struct Case {
    const char* what;
    List in;
    List out;
  };
  // Cards are the same when name and vendor agree after trimming and case folding. One platform is
  // kept for each such key: the one that reports it most often, or the lower one on a tie. So
  // platform 1 with two Radeons beats platform 0 with one, while at one each platform 0 stays. Two
  // entries on the same platform are two real cards.
  const std::vector<Case> cases = {
      {"one card on two platforms stays once, on the lower platform",
       {OpenCl{"Radeon", "AMD", 0, 0}, OpenCl{" radeon\t", "amd ", 1, 0}},
       {OpenCl{"Radeon", "AMD", 0, 0}}},
      {"two identical cards on one platform both stay",
       {OpenCl{"Radeon", "AMD", 0, 0}, OpenCl{"Radeon", "AMD", 0, 1}},
       {OpenCl{"Radeon", "AMD", 0, 0}, OpenCl{"Radeon", "AMD", 0, 1}}},
      {"the platform reporting a key most often wins",
       {OpenCl{"Radeon", "AMD", 0, 0}, OpenCl{"Radeon", "AMD", 1, 0},
        OpenCl{"Radeon", "AMD", 1, 1}},
       {OpenCl{"Radeon", "AMD", 1, 0}, OpenCl{"Radeon", "AMD", 1, 1}}},
      {"other keys and CUDA entries pass, in order",
       {Cuda{"RTX", 0}, OpenCl{"Arc", "Intel", 1, 0}, OpenCl{"Radeon", "AMD", 0, 0},
        OpenCl{"Arc", "Intel", 2, 0}},
       {Cuda{"RTX", 0}, OpenCl{"Arc", "Intel", 1, 0}, OpenCl{"Radeon", "AMD", 0, 0}}},
      {"case folding beyond ASCII",
       {OpenCl{"\xc3\x89LAN", "\xc3\x84G", 0, 0}, OpenCl{"\xc3\xa9lan", "\xc3\xa4g", 1, 0}},
       {OpenCl{"\xc3\x89LAN", "\xc3\x84G", 0, 0}}},
      {"a different vendor is a different card",
       {OpenCl{"GPU", "A", 0, 0}, OpenCl{"GPU", "B", 1, 0}},
       {OpenCl{"GPU", "A", 0, 0}, OpenCl{"GPU", "B", 1, 0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backend::dedup_opencl(c.in), c.out) << c.what;
  }
}

TEST(Discovery, PickOpenclForCuda) {
  // Shortens the entries whose vendor marks them as NVIDIA; p is the platform and d the device.
  const auto nv = [](const char* name, std::size_t p, std::size_t d) {
    return GpuDevice(OpenCl{name, "NVIDIA Corporation", p, d});
  };
  struct Case {
    const char* what;
    std::string name;
    std::size_t ordinal;
    List cuda;
    List opencl;
    // This is an index into the opencl list, not a platform or device number.
    std::optional<std::size_t> pick;
  };
  // Equal names are paired by rank, the card's place among CUDA cards of that name: ordinal 1 of
  // two RTX takes the second RTX device, at index 3. If that rank has no partner, nothing is
  // picked, even with one NVIDIA device left. Without an equal name, a lone NVIDIA device or a
  // one-to-one pair decides. Unlike in the removal of duplicates, a trailing space makes a
  // different name, and the second CUDA card in that case rules out the one-to-one pair.
  const std::vector<Case> cases = {
      {"the same name after another device",
       "RTX",
       0,
       {Cuda{"RTX", 0}},
       {OpenCl{"Radeon", "AMD", 0, 0}, nv("RTX", 1, 0)},
       1},
      {"rank 0 of two identical cards",
       "RTX",
       0,
       {Cuda{"RTX", 0}, Cuda{"RTX", 1}},
       {OpenCl{"a", "x", 0, 0}, OpenCl{"b", "x", 0, 1}, nv("RTX", 1, 0), nv("RTX", 1, 1)},
       2},
      {"rank 1 of two identical cards",
       "RTX",
       1,
       {Cuda{"RTX", 0}, Cuda{"RTX", 1}},
       {OpenCl{"a", "x", 0, 0}, OpenCl{"b", "x", 0, 1}, nv("RTX", 1, 0), nv("RTX", 1, 1)},
       3},
      {"rank 1 with one same-name device and two CUDA cards",
       "RTX",
       1,
       {Cuda{"RTX", 0}, Cuda{"RTX", 1}},
       {OpenCl{"a", "x", 0, 0}, nv("RTX", 1, 0)},
       std::nullopt},
      {"names equal but for ASCII case",
       "GeForce RTX",
       0,
       {Cuda{"GeForce RTX", 0}},
       {OpenCl{"geforce rtx", "x", 0, 0}, OpenCl{"other", "y", 0, 1}},
       0},
      {"a longer name is another name",
       "RTX",
       0,
       {Cuda{"RTX", 0}, Cuda{"X", 1}},
       {OpenCl{"RTX ", "x", 0, 0}},
       std::nullopt},
      {"one NVIDIA vendor, any case, among others",
       "RTX",
       0,
       {Cuda{"RTX", 0}},
       {OpenCl{"Radeon", "AMD", 0, 0}, OpenCl{"GPU", "nViDiA", 1, 0}},
       1},
      {"one CUDA card, one OpenCL device of any name",
       "RTX",
       0,
       {Cuda{"RTX", 0}},
       {OpenCl{"Radeon", "AMD", 0, 0}},
       0},
      {"the failed card gone from the list",
       "RTX",
       1,
       {Cuda{"Other", 0}},
       {OpenCl{"Radeon", "AMD", 0, 0}, nv("GPU", 1, 0)},
       1},
      {"two CUDA cards, two NVIDIA devices of other names",
       "RTX A",
       0,
       {Cuda{"RTX A", 0}, Cuda{"RTX B", 1}},
       {nv("X", 0, 0), nv("Y", 0, 1)},
       std::nullopt},
      {"nothing to pair", "RTX", 0, {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backend::pick_opencl_for_cuda(c.name, c.ordinal, c.cuda, c.opencl), c.pick) << c.what;
  }
}

TEST(Fallback, ChosenDeviceIsOpenedWithTwoLines) {
  Script s{{Cuda{"RTX A", 0}}, {OpenCl{"RTX A", "NVIDIA", 0, 0}}, "the driver is old"};
  const auto opened = backend::open_backend_with_fallback(GpuDevice(Cuda{"RTX A", 0}), s.drivers());
  ASSERT_TRUE(opened);
  // The order matters: the reason for the failure comes first, then the device chosen in its
  // place.
  EXPECT_EQ(s.printed,
            (std::vector<std::string>{"[gpu] CUDA could not open RTX A: the driver is old",
                                      "[gpu] falling back to OpenCL 0.0: RTX A through OpenCL"}));
  // Both attempts are listed, the failed CUDA one first.
  EXPECT_EQ(s.opened, (std::vector<std::string>{"CUDA #0: RTX A", "OpenCL 0.0: RTX A"}));
}

TEST(Fallback, NoMatchReturnsTheCudaError) {
  // Two CUDA cards face two NVIDIA devices with other names, so neither the name, the vendor nor
  // the one-to-one rule can settle on a device.
  Script s{{Cuda{"RTX A", 0}, Cuda{"RTX B", 1}},
           {OpenCl{"X", "NVIDIA", 0, 0}, OpenCl{"Y", "NVIDIA", 0, 1}},
           "alloc hits: out of memory"};
  const auto opened = backend::open_backend_with_fallback(GpuDevice(Cuda{"RTX B", 1}), s.drivers());
  ASSERT_FALSE(opened);
  // Without a partner the caller gets the CUDA error itself; the failed match is only printed.
  EXPECT_EQ(opened.error(), "alloc hits: out of memory");
  EXPECT_EQ(s.printed,
            (std::vector<std::string>{
                "[gpu] CUDA could not open RTX B: alloc hits: out of memory",
                "[gpu] no OpenCL device could be matched to CUDA #1 (2 OpenCL GPU(s) found) - not "
                "guessing"}));
  // Only the CUDA card was tried, so no OpenCL device was opened on a guess.
  EXPECT_EQ(s.opened, (std::vector<std::string>{"CUDA #1: RTX B"}));
}

TEST(Fallback, SuccessAndOpenclFailuresPassUnchanged) {
  Script s{{Cuda{"RTX A", 0}}, {OpenCl{"RTX A", "NVIDIA", 0, 0}}};
  EXPECT_TRUE(backend::open_backend_with_fallback(GpuDevice(Cuda{"RTX A", 0}), s.drivers()));
  EXPECT_TRUE(s.printed.empty());
  // The lists are asked for only once an open has failed, so a successful one costs no further
  // detection.
  EXPECT_EQ(s.cuda_asked + s.opencl_asked, 0);

  Script cl{{}, {}};
  const GpuDevice gone(OpenCl{"Radeon", "AMD", 4, 0});
  Drivers d = cl.drivers();
  // Replacing open makes the OpenCL device itself fail. There is no further fallback from OpenCL,
  // so the error must come back unchanged, with nothing printed and no list asked for.
  d.open = [](const GpuDevice&) -> backend::OpenResult {
    return std::unexpected(std::string("OpenCL platform 4 not found"));
  };
  const auto opened = backend::open_backend_with_fallback(gone, d);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "OpenCL platform 4 not found");
  EXPECT_TRUE(cl.printed.empty());
  EXPECT_EQ(cl.cuda_asked + cl.opencl_asked, 0);
}

TEST(Fallback, FallbackDeviceFailingGivesItsOwnError) {
  Script s{{Cuda{"RTX A", 0}}, {OpenCl{"RTX A", "NVIDIA", 0, 0}}, "the driver is old"};
  Drivers d = s.drivers();
  // The replaced open decides both errors, so the script's own error text plays no part; the lists
  // and the printing still go through the script.
  d.open = [](const GpuDevice& device) -> backend::OpenResult {
    return std::unexpected(device.is_cuda() ? std::string("cuda says no")
                                            : std::string("clCreateContext returned null"));
  };
  const auto opened = backend::open_backend_with_fallback(GpuDevice(Cuda{"RTX A", 0}), d);
  ASSERT_FALSE(opened);
  // Once a partner has been tried its error replaces the CUDA one, which the user has already seen
  // in the first printed line.
  EXPECT_EQ(opened.error(), "clCreateContext returned null");
  // Both lines are expected although the second open fails as well: the fallback is announced
  // whatever comes of it.
  EXPECT_EQ(s.printed.size(), 2u);
}

}  // namespace

/*
 * Tests for accelerator detection and for the context sizes derived from free memory. Each test
 * builds its inputs in a scratch directory: fake sysfs card trees, meminfo files, or shell scripts
 * that stand in for nvidia-smi. It then compares the AccelInfo each detection step returns.
 * NvidiaTest puts its script directory first on PATH in SetUp and puts PATH back in TearDown, so
 * the scripts are found by bare name through the real spawn path. The last test runs real
 * detection on the host and skips itself when the host has an accelerator.
 */
#include "runner/accel.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/files.h"
#include "proc/proc.h"
#include "runner/calib.h"
#include "runner/test_util.h"
#include "testsupport/wait.h"

namespace kelvo::runner::accel_test {
namespace {

using testing::ScratchDir;

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kMiB = uint64_t{1} << 20;

// Creates the parent directories first so nested paths such as card0/device exist. A failing
// ASSERT here returns only from this helper, not from the calling test.
void Write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(
      std::filesystem::path(path).parent_path());
  ASSERT_TRUE(base::WriteFile(path, text, 0644).has_value()) << path;
}

// Limit is free/256 KiB. For 8 GiB that is 32768, so the list stops there. For 10 GiB it is 40960,
// so the list runs on to the first size at or above it, 65536. For 40 or 512 GiB the limit passes
// 131072, so the list ends at that cap. For 0 bytes the limit is raised to 4096, leaving one size.
TEST(CtxCandidatesTest, FromFreeMemory) {
  struct Case {
    uint64_t free;
    std::vector<int> want;
  };
  const Case cases[] = {
      {0, {4096}},
      {8 * kGiB, {4096, 8192, 16384, 32768}},
      {10 * kGiB, {4096, 8192, 16384, 32768, 65536}},
      {40 * kGiB, {4096, 8192, 16384, 32768, 65536, 131072}},
      {512 * kGiB, {4096, 8192, 16384, 32768, 65536, 131072}},
      {1 * kGiB, {4096}},  // limit 4096 reached at once
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ctxCandidates(c.free), c.want) << c.free;
  }
}

// card1 wins on total (16 GiB over 8 GiB) even though card0 has a used file. card2 and card3 must
// not count as cards.
TEST(DetectAMDTest, LargestCardAndUnreadableUsed) {
  ScratchDir dir;
  const std::string root = dir.path();
  Write(root + "/card0/device/mem_info_vram_total",
        std::to_string(8 * kGiB) + "\n");
  Write(root + "/card0/device/mem_info_vram_used", std::to_string(kGiB));
  // The larger card has no readable used file: all of it counts as free.
  Write(root + "/card1/device/mem_info_vram_total",
        " " + std::to_string(16 * kGiB) + " \n");
  // Unreadable and zero totals are skipped.
  Write(root + "/card2/device/mem_info_vram_total", "lots");
  Write(root + "/card3/device/mem_info_vram_total", "0");

  auto got = detectAMD(root);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (AccelInfo{"amdgpu", 16 * kGiB, 16 * kGiB}));

  // The used amount of the kept card; more used than total gives 0 free.
  Write(root + "/card1/device/mem_info_vram_used", std::to_string(20 * kGiB));
  // 20 GiB used on a 16 GiB card gives 0 free, not a wrapped-around huge number.
  EXPECT_EQ(detectAMD(root), (AccelInfo{"amdgpu", 16 * kGiB, 0}));
  Write(root + "/card1/device/mem_info_vram_used", std::to_string(6 * kGiB));
  // 16 GiB total minus 6 GiB used leaves 10 GiB free.
  EXPECT_EQ(detectAMD(root), (AccelInfo{"amdgpu", 16 * kGiB, 10 * kGiB}));

  ScratchDir empty;
  // No card directories gives nullopt, so DetectAccel moves on to the NVIDIA step.
  EXPECT_EQ(detectAMD(empty.path()), std::nullopt);
}

TEST(DetectCPUTest, Meminfo) {
  ScratchDir dir;
  const std::string path = dir.File("meminfo");
  // "MemTotalish" comes first to show that the key must be followed directly by a colon. Otherwise
  // its value 1 would be taken for MemTotal.
  Write(path,
        "MemTotalish:       1 kB\n"
        "MemTotal:       16384000 kB\n"
        "MemFree:         1000 kB\n"
        "MemAvailable:    8192000 kB\n");
  // meminfo counts in kB, so each value is multiplied by 1024. Free memory comes from
  // MemAvailable, not MemFree.
  EXPECT_EQ(detectCPU(path), (AccelInfo{"cpu", uint64_t{16384000} * 1024,
                                        uint64_t{8192000} * 1024}));
  EXPECT_EQ(procMeminfoKB(path, "MemFree"), 1000u);
  EXPECT_EQ(procMeminfoKB(path, "SwapTotal"), 0u);

  // A value that is not a number, or an empty one, reads as 0. The result is still "cpu", with
  // zeros.
  Write(path, "MemTotal: many kB\nMemAvailable:\n");
  EXPECT_EQ(detectCPU(path), (AccelInfo{"cpu", 0, 0}));
  EXPECT_EQ(detectCPU(dir.File("missing")), (AccelInfo{"cpu", 0, 0}));
}

// Stand-ins for nvidia-smi: shell scripts in a directory put first on
// PATH, run through the real spawn path.
class NvidiaTest : public ::testing::Test {
 protected:
  // When PATH was unset, /usr/bin:/bin follows the script directory, so the scripts can still find
  // echo, printf and sleep.
  void SetUp() override {
    const char* old = getenv("PATH");
    if (old != nullptr) old_path_ = old;
    setenv("PATH",
           (bin_.path() + ":" + old_path_.value_or("/usr/bin:/bin")).c_str(),
           1);
  }
  // Restores PATH exactly, including leaving it unset when it was unset before SetUp.
  void TearDown() override {
    if (old_path_) {
      setenv("PATH", old_path_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }

  // Installs a stand-in named `name` running `body`; also records its
  // arguments next to it.
  void Install(const std::string& name, const std::string& body) {
    const std::string path = bin_.File(name);
    Write(path, "#!/bin/sh\necho \"$@\" > \"" + bin_.File("args") + "\"\n" +
                    body + "\n");
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }

  std::string Args() {
    auto text = base::ReadFile(bin_.File("args"));
    return text ? *text : "";
  }

  ScratchDir bin_;
  std::optional<std::string> old_path_;
};

// Output is "total, free" in MiB, one line per card, and the first line is used. Free "n/a"
// becomes 0 but keeps the card. Three fields, one field or a total of 0 give nullopt. A non-zero
// exit gives nullopt even after a valid line.
TEST_F(NvidiaTest, Outputs) {
  struct Case {
    const char* name;
    const char* body;
    std::optional<AccelInfo> want;
  };
  const Case cases[] = {
      {"two lines, first gpu", "printf '24576, 20000\\n8192, 8000\\n'",
       AccelInfo{"nvidia", 24576 * kMiB, 20000 * kMiB}},
      {"free unreadable", "echo '8192, n/a'",
       AccelInfo{"nvidia", 8192 * kMiB, 0}},
      {"three fields", "echo '24576, 20000, 1'", std::nullopt},
      {"total 0", "echo '0, 0'", std::nullopt},
      {"one field", "echo '24576'", std::nullopt},
      {"failing", "echo '24576, 20000'; exit 9", std::nullopt},
  };
  for (const auto& c : cases) {
    Install("nvidia-smi", c.body);
    EXPECT_EQ(detectNVIDIA("nvidia-smi", std::chrono::seconds(10)), c.want)
        << c.name;
  }
  EXPECT_EQ(Args(),
            "--query-gpu=memory.total,memory.free "
            "--format=csv,noheader,nounits\n");
}

TEST_F(NvidiaTest, MissingOrHangingFallsThroughToCPU) {
  ScratchDir dir;
  const std::string meminfo = dir.File("meminfo");
  Write(meminfo, "MemTotal: 2048 kB\nMemAvailable: 1024 kB\n");
  // Both the sysfs root and the program name do not exist, so the AMD and NVIDIA steps fail and
  // the meminfo values decide: 2048 kB total and 1024 kB free.
  AccelOptions opts{.sysfs_root = dir.File("no-drm"),
                    .nvidia_smi = "kelvo-no-such-nvidia-smi",
                    .meminfo = meminfo};
  EXPECT_EQ(DetectAccel(opts), (AccelInfo{"cpu", 2048 * 1024, 1024 * 1024}));

  // A wedged driver: the program never answers within its limit.
  Install("nvidia-smi-hung", "echo '24576, 20000'; exec sleep 600");
  opts.nvidia_smi = "nvidia-smi-hung";
  opts.nvidia_timeout = std::chrono::milliseconds(300);
  EXPECT_EQ(DetectAccel(opts), (AccelInfo{"cpu", 2048 * 1024, 1024 * 1024}));

  Install("nvidia-smi", "echo '24576, 20000'");
  opts.nvidia_smi = "nvidia-smi";
  opts.nvidia_timeout = testsupport::kArrivalDeadline;
  EXPECT_EQ(DetectAccel(opts).Kind, "nvidia");
}

// This machine has no accelerator: the real sysfs and nvidia-smi give
// nothing and the answer is the machine's own memory.
TEST(DetectAccelTest, RealMachineIsCPU) {
  if (!std::filesystem::is_directory("/proc") ||
      !std::filesystem::exists("/proc/meminfo")) {
    GTEST_SKIP() << "no /proc/meminfo";
  }
  // Skipped where a real accelerator would make the result other than "cpu".
  if (proc::LookPath("nvidia-smi").has_value() ||
      detectAMD("/sys/class/drm").has_value()) {
    GTEST_SKIP() << "this machine has an accelerator";
  }
  AccelInfo got = DetectAccel();
  // sysinfo gives the kernel's own total, which must match MemTotal times 1024.
  struct sysinfo si {};
  ASSERT_EQ(sysinfo(&si), 0);
  EXPECT_EQ(got.Kind, "cpu");
  EXPECT_EQ(got.TotalBytes, uint64_t(si.totalram) * si.mem_unit);
  EXPECT_GT(got.FreeBytes, 0u);
  EXPECT_LE(got.FreeBytes, got.TotalBytes);
  // So a cpu runner never probes: the largest size its memory allows.
  auto [n, probes] =
      CalibrateNumCtx(base::Context(), "http://127.0.0.1:9", "m", got);
  EXPECT_EQ(n, ctxCandidates(got.FreeBytes).back());
  EXPECT_TRUE(probes.empty());
}

}  // namespace
}  // namespace kelvo::runner::accel_test

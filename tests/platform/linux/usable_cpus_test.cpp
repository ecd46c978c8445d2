#include "platform/linux/usable_cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "platform/linux/ffmpeg_encoder.h"
#include "tests/support/temp_folder.h"

namespace qs {
namespace {

// Runs `check` on a thread of its own whose affinity is the first `cpus` CPUs of this process's mask
// (the mask of the test's own threads stays as it was).
template <typename Check>
void onCpus(int cpus, Check check) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  cpu_set_t narrow;
  CPU_ZERO(&narrow);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
    if (!CPU_ISSET(cpu, &mine)) continue;
    CPU_SET(cpu, &narrow);
    ++taken;
  }
  if (taken < cpus) GTEST_SKIP() << "this process may use only " << taken << " CPUs";
  std::thread([&] {
    ASSERT_EQ(::sched_setaffinity(0, sizeof narrow, &narrow), 0);
    check();
  }).join();
}

// What taskset -c 0 does: one CPU gives one CPU and one encoder thread, whatever the machine has.
TEST(UsableCpus, OneCpuInTheMaskGivesOneThread) {
  onCpus(1, [] {
    EXPECT_EQ(UsableCpus::inAffinityMask(), 1);
    EXPECT_EQ(UsableCpus::count(), 1);
    EXPECT_EQ(FfmpegEncoder::encoderThreads(), 1);
  });
}

TEST(UsableCpus, CountsTheCpusInTheMask) {
  onCpus(2, [] {
    EXPECT_EQ(UsableCpus::inAffinityMask(), 2);
    EXPECT_LE(UsableCpus::count(), 2);
  });
}

TEST(UsableCpus, QuotaTexts) {
  const struct {
    const char* text;
    std::optional<int> cpus;
  } cpuMax[] = {{"max 100000\n", std::nullopt}, {"100000 100000\n", 1}, {"150000 100000\n", 2},
                {"50000 100000", 1},            {"400000 100000", 4},   {"", std::nullopt},
                {"max", std::nullopt},          {"0 100000", std::nullopt}, {"abc 100000", std::nullopt}};
  for (const auto& c : cpuMax) EXPECT_EQ(UsableCpus::fromCpuMax(c.text), c.cpus) << c.text;

  const struct {
    const char* quota;
    const char* period;
    std::optional<int> cpus;
  } cfs[] = {{"-1\n", "100000\n", std::nullopt}, {"200000\n", "100000\n", 2}, {"250000", "100000", 3},
             {"10000", "100000", 1},             {"x", "100000", std::nullopt}, {"100000", "0", std::nullopt}};
  for (const auto& c : cfs) EXPECT_EQ(UsableCpus::fromCfsQuota(c.quota, c.period), c.cpus) << c.quota;
}

// A cgroup tree laid out as the kernel mounts it: the least quota on the process's group or an
// ancestor counts, for v2 and for v1's cpu controller alike.
TEST(UsableCpus, TheLeastQuotaAlongTheCgroupPath) {
  TempFolder root;
  const std::filesystem::path base(root.path());
  const auto write = [&](const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  };
  write(base / "cpu.max", "max 100000\n");
  write(base / "app.slice" / "cpu.max", "300000 100000\n");
  write(base / "app.slice" / "host" / "cpu.max", "max 100000\n");
  write(base / "cpu" / "cpu.cfs_quota_us", "-1\n");
  write(base / "cpu" / "cpu.cfs_period_us", "100000\n");
  write(base / "cpu" / "box" / "cpu.cfs_quota_us", "150000\n");
  write(base / "cpu" / "box" / "cpu.cfs_period_us", "100000\n");

  const struct {
    const char* name;
    const char* cgroup;
    std::optional<int> cpus;
  } cases[] = {
      {"v2, quota on the parent", "0::/app.slice/host\n", 3},
      {"v2, no quota anywhere", "0::/\n", std::nullopt},
      {"v2, a group without files", "0::/other/group\n", std::nullopt},
      {"v1 cpu controller", "4:memory:/x\n3:cpu,cpuacct:/box\n0::/\n", 2},
      {"v1 and v2 together: the least", "3:cpu:/box\n0::/app.slice/host\n", 2},
      {"no cpu controller", "4:memory:/box\n", std::nullopt},
      {"not a cgroup text", "garbage\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(UsableCpus::cgroupQuota(c.cgroup, base), c.cpus) << c.name;
}

}  // namespace
}  // namespace qs

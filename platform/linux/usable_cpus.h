#pragma once
// How many CPUs this process may really use, for the thread counts of its encoders and conversions:
// the CPUs in its affinity mask (taskset, a container's cpuset), fewer where a cgroup CPU quota
// allows fewer (a quota of 1.5 CPUs counts as 2). hardware_concurrency() counts the machine's CPUs
// whatever the process may use.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qs {

struct UsableCpus {
  // The CPUs in the calling thread's affinity mask and under the cgroup quota; at least 1.
  static int count();
  // The CPUs in the calling thread's affinity mask; at least 1.
  static int inAffinityMask();
  // The least CPU quota on this process's cgroup and its ancestors, read from /sys/fs/cgroup.
  static std::optional<int> cgroupQuota();

  // The parts, apart. A cgroup v2 "cpu.max" text ("max 100000" is no quota, "150000 100000" is 2).
  static std::optional<int> fromCpuMax(std::string_view text);
  // cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us texts (a quota of −1 is none).
  static std::optional<int> fromCfsQuota(std::string_view quota, std::string_view period);
  // The least quota along the paths a /proc/self/cgroup text names, with the cgroup file systems
  // mounted under root (v2 at root itself, v1's cpu controller at root/cpu).
  static std::optional<int> cgroupQuota(std::string_view procSelfCgroup, const std::filesystem::path& root);
};

}  // namespace qs

/*
 * Works out a CPU count as the smaller of the affinity mask and the tightest cgroup quota. The
 * quota side finds the process's groups in the cgroup text, walks from each group up to the root
 * and reads the v2 or v1 quota files on the way. Missing files and unlimited quotas simply add no
 * bound.
 */
#include "platform/linux/usable_cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <vector>

namespace qs {

namespace {

// The whole text must be a number once outer blanks and line ends are gone, so "max" and empty
// text give nothing, while -1 parses and is sorted out in cpusFor.
std::optional<long long> number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Rounds up: 150000 over 100000 gives 249999 / 100000 = 2, and 50000 over 100000 gives 1.
std::optional<int> cpusFor(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return static_cast<int>(std::max<long long>(1, (quota + period - 1) / period));
}

std::optional<std::string> readText(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An empty found leaves least alone, so "no quota" never replaces a real one.
void keepLeast(std::optional<int>& least, std::optional<int> found) {
  if (found && (!least || *found < *least)) least = found;
}

}  // namespace

std::optional<int> UsableCpus::fromCpuMax(std::string_view text) {
  const auto blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const auto quota = number(text.substr(0, blank));
  const auto period = number(text.substr(blank + 1));
  if (!quota || !period) return std::nullopt;  // "max" among them
  return cpusFor(*quota, *period);
}

std::optional<int> UsableCpus::fromCfsQuota(std::string_view quota, std::string_view period) {
  const auto q = number(quota);
  const auto p = number(period);
  if (!q || !p) return std::nullopt;
  return cpusFor(*q, *p);
}

std::optional<int> UsableCpus::cgroupQuota(std::string_view procSelfCgroup, const std::filesystem::path& root) {
  std::optional<int> least;
  std::istringstream lines{std::string(procSelfCgroup)};
  std::string line;
  while (std::getline(lines, line)) {
    // "hierarchy:controllers:path"; v2 has hierarchy 0 and no controllers.
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos || line.size() <= second + 1 || line[second + 1] != '/') continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    // The leading slash is skipped because joining an absolute path to base would discard base.
    const std::filesystem::path path = std::filesystem::path(line.substr(second + 2));
    bool v1Cpu = false;
    std::istringstream names(controllers);
    // Compares whole names, so "cpuset" or "cpuacct" alone does not match.
    for (std::string name; std::getline(names, name, ',');) v1Cpu = v1Cpu || name == "cpu";
    const bool v2 = line.compare(0, first, "0") == 0 && controllers.empty();
    if (!v1Cpu && !v2) continue;
    const std::filesystem::path base = v2 ? root : root / "cpu";
    // A quota on any ancestor bounds this group too.
    for (std::filesystem::path at = path;; at = at.parent_path()) {
      const std::filesystem::path folder = at.empty() ? base : base / at;
      if (v2) {
        if (const auto text = readText(folder / "cpu.max")) keepLeast(least, fromCpuMax(*text));
      } else {
        const auto quota = readText(folder / "cpu.cfs_quota_us");
        const auto period = readText(folder / "cpu.cfs_period_us");
        if (quota && period) keepLeast(least, fromCfsQuota(*quota, *period));
      }
      if (at.empty() || at == at.parent_path()) break;
    }
  }
  return least;
}

std::optional<int> UsableCpus::cgroupQuota() {
  const auto text = readText("/proc/self/cgroup");
  if (!text) return std::nullopt;
  return cgroupQuota(*text, "/sys/fs/cgroup");
}

// The kernel answers EINVAL when the mask offered is smaller than its own, so only that error
// leads to another try at double the size. Any other failure falls back to 1.
int UsableCpus::inAffinityMask() {
  // Grown until the mask fits the kernel's, for machines past CPU_SETSIZE.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus), [](cpu_set_t* s) { CPU_FREE(s); });
    if (!set) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set.get());
    if (::sched_getaffinity(0, size, set.get()) == 0) return std::max(1, CPU_COUNT_S(size, set.get()));
    if (errno != EINVAL) break;
  }
  return 1;
}

// With 8 CPUs in the mask and a quota of 2 the answer is 2; without a quota it is the 8.
int UsableCpus::count() {
  const int mask = inAffinityMask();
  const auto quota = cgroupQuota();
  return quota ? std::min(mask, *quota) : mask;
}

}  // namespace qs

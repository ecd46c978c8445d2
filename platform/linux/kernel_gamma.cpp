#include "platform/linux/kernel_gamma.h"

#include <algorithm>
#include <functional>
#include <string_view>

namespace qs {

namespace {

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The kernel's connector type as the X drivers write it: "HDMI-A" is modesetting's "HDMI", the
// kernel's "Unknown" its "None".
std::vector<std::string_view> driverTypes(std::string_view kernelType) {
  std::vector<std::string_view> types{kernelType};
  if (kernelType == "HDMI-A") types.emplace_back("HDMI");
  if (kernelType == "Unknown") types.emplace_back("None");
  return types;
}

std::vector<const KernelConnector*> matching(const std::vector<const KernelConnector*>& from,
                                             const std::function<bool(const KernelConnector&)>& keep) {
  std::vector<const KernelConnector*> out;
  for (const KernelConnector* c : from) {
    if (keep(*c)) out.push_back(c);
  }
  return out;
}

}  // namespace

bool namesAgree(const std::string& outputName, const std::string& kernelName) {
  if (outputName == kernelName) return true;
  const auto dash = kernelName.rfind('-');
  if (dash == std::string::npos || !allDigits(std::string_view(kernelName).substr(dash + 1))) return false;
  const std::string_view number = std::string_view(kernelName).substr(dash + 1);
  const std::string_view name = outputName;
  for (std::string_view type : driverTypes(std::string_view(kernelName).substr(0, dash))) {
    if (name.substr(0, type.size()) != type) continue;
    std::string_view rest = name.substr(type.size());
    // "HDMI1" (intel) or "HDMI-1" (modesetting).
    if (rest == number) return true;
    if (rest.empty() || rest[0] != '-') continue;
    rest.remove_prefix(1);
    if (rest == number) return true;
    // "HDMI-2-1": modesetting's second GPU.
    const auto gpuEnd = rest.find('-');
    if (gpuEnd != std::string_view::npos && allDigits(rest.substr(0, gpuEnd)) && rest.substr(gpuEnd + 1) == number) {
      return true;
    }
  }
  return false;
}

KernelAnswer kernelAnswer(const OutputName& output, const KernelConnectors& kernel) {
  std::vector<const KernelConnector*> all;
  for (const KernelConnector& c : kernel.connectors) all.push_back(&c);
  const auto named = [&](const KernelConnector& c) { return namesAgree(output.name, c.name); };

  const KernelConnector* found = nullptr;
  if (output.connectorId) {
    auto byId = matching(all, [&](const KernelConnector& c) { return c.id == *output.connectorId; });
    // Ids are per card: where several cards have this one, the name must say which.
    if (byId.size() > 1) byId = matching(byId, named);
    // A card that could not be read may hold this id too: then only the name makes it sure.
    if (byId.size() == 1 && (kernel.unreadable.empty() || named(*byId[0]))) found = byId[0];
  } else {
    const auto byName = matching(all, named);
    if (byName.size() == 1) found = byName[0];
  }
  // A connector the kernel says drives nothing is not the output the X server shows a screen on.
  if (found != nullptr && found->driving) return found->gammaTable ? KernelAnswer::table : KernelAnswer::noTable;
  return kernel.unreadable.empty() ? KernelAnswer::unmatched : KernelAnswer::unreadable;
}

}  // namespace qs

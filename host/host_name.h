#pragma once
// The computer's name as the host tells it to devices and announces it: the pretty hostname that
// systemd keeps in /etc/machine-info, else the kernel's host name, else "Mac" (the name devices show
// for a host that has none).

#include <filesystem>
#include <string>
#include <string_view>

namespace qs {

inline constexpr std::string_view fallbackHostName = "Mac";

std::string localHostName(const std::filesystem::path& machineInfo = "/etc/machine-info");

// PRETTY_HOSTNAME of a machine-info text (shell-style assignment, optionally quoted); empty when
// absent.
std::string prettyHostName(std::string_view machineInfo);

}  // namespace qs

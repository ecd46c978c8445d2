// The kernel's word on whether a monitor can be darkened: matching X outputs to kernel connectors,
// the curtain's decision from it (as tables over kernel readings of our own), and the real libdrm
// reader on this computer's cards where it has any. The curtain's use of it on an X server is in
// gamma_curtain_test.cpp.

// GoogleTest first: Xlib defines macros (None, Bool…) that its templates would otherwise meet.
#include <gtest/gtest.h>

#include "platform/linux/kernel_gamma.h"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "platform/linux/drm_kernel_gamma.h"
#include "platform/linux/gamma_curtain.h"
#include "tests/support/temp_folder.h"

namespace qs {
namespace {

TEST(KernelGamma, OutputNamesAgreeWithTheKernelsAsTheDriversWriteThem) {
  const struct {
    const char* output;
    const char* kernel;
    bool agree;
  } cases[] = {
      {"HDMI-1", "HDMI-A-1", true},     // modesetting
      {"HDMI1", "HDMI-A-1", true},      // intel
      {"HDMI-2-1", "HDMI-A-1", true},   // modesetting's second GPU
      {"DP-1", "DP-1", true},
      {"eDP1", "eDP-1", true},
      {"DVI-I-1-1", "DVI-I-1", true},   // a USB dock on modesetting's second GPU
      {"None-1", "Unknown-1", true},
      {"DP-10", "DP-1", false},
      {"DP-1", "DP-10", false},
      {"HDMI-2", "HDMI-A-1", false},
      {"HDMI-A-0", "HDMI-A-1", false},  // amdgpu counts from 0
      {"DisplayPort-0", "DP-1", false},
      {"DP-x-1", "DP-1", false},
      {"eDP-1", "DP-1", false},
      {"screen", "Virtual-1", false},   // Xvfb
  };
  for (const auto& c : cases) EXPECT_EQ(namesAgree(c.output, c.kernel), c.agree) << c.output << " / " << c.kernel;
}

KernelConnector connector(const char* card, std::uint32_t id, const char* name, bool driving, bool table) {
  return KernelConnector{card, id, name, driving, table};
}

TEST(KernelGamma, AnOutputIsJudgedOnlyByTheOneConnectorItIs) {
  using A = KernelAnswer;
  const auto panel = connector("card0", 77, "eDP-1", true, true);
  const auto dock = connector("card1", 77, "DVI-I-1", true, false);
  const struct {
    const char* name;
    OutputName output;
    KernelConnectors kernel;
    KernelAnswer answer;
  } cases[] = {
      {"by its connector id", {"eDP-1", 77}, {{panel}, {}}, A::table},
      {"by its id, named as its driver pleases", {"LVDS-0", 77}, {{panel}, {}}, A::table},
      {"by its id on the card whose name agrees", {"DVI-I-1-1", 77}, {{panel, dock}, {}}, A::noTable},
      {"an id on two cards and a name that agrees with neither", {"VGA-1", 77}, {{panel, dock}, {}}, A::unmatched},
      {"an id that no card has", {"eDP-1", 78}, {{panel}, {}}, A::unmatched},
      {"by its name without an id", {"eDP1", std::nullopt}, {{panel, dock}, {}}, A::table},
      {"a name two cards have", {"DP-1", std::nullopt},
       {{connector("card0", 1, "DP-1", true, true), connector("card1", 2, "DP-1", true, false)}, {}}, A::unmatched},
      {"a connector that drives no CRTC", {"eDP-1", 77}, {{connector("card0", 77, "eDP-1", false, false)}, {}},
       A::unmatched},
      {"by its id, with another card unreadable", {"LVDS-0", 77}, {{panel}, {"card1: Permission denied"}},
       A::unreadable},
      {"by its id and name, with another card unreadable", {"eDP-1", 77}, {{panel}, {"card1: Permission denied"}},
       A::table},
      {"no card readable", {"eDP-1", 77}, {{}, {"card0: Permission denied"}}, A::unreadable},
      {"no card at all", {"eDP-1", 77}, {}, A::unmatched},
  };
  for (const auto& c : cases) EXPECT_EQ(kernelAnswer(c.output, c.kernel), c.answer) << c.name;
}

// The curtain's decision: a monitor whose kernel CRTC has no gamma table is not offered, exactly as
// one without an X ramp; where the kernel cannot be asked, the X ramp alone decides and why is said.
TEST(KernelGamma, TheCurtainsDecisionTakesTheKernelsWord) {
  const OutputName hdmi{"HDMI-1", 41};
  const OutputName panel{"eDP-1", 40};
  const CrtcGamma panelCrtc{1, true, 256, {panel}};
  const CrtcGamma hdmiCrtc{2, true, 256, {hdmi}};
  const auto panelTable = connector("card0", 40, "eDP-1", true, true);
  const struct {
    const char* name;
    std::vector<CrtcGamma> crtcs;
    KernelConnectors kernel;
    GammaCoverage coverage;
    std::string unchecked;
  } cases[] = {
      {"a connector with a table", {hdmiCrtc}, {{connector("card0", 41, "HDMI-A-1", true, true)}, {}},
       GammaCoverage::everyScreen, ""},
      {"a connector without a table", {hdmiCrtc}, {{connector("card0", 41, "HDMI-A-1", true, false)}, {}},
       GammaCoverage::notEveryScreen, ""},
      {"a panel with a table beside a dock without", {panelCrtc, hdmiCrtc},
       {{panelTable, connector("card1", 41, "HDMI-A-1", true, false)}, {}}, GammaCoverage::notEveryScreen, ""},
      {"an unused CRTC behind a connector without a table", {panelCrtc, {2, false, 256, {}}},
       {{panelTable, connector("card0", 41, "HDMI-A-1", false, false)}, {}}, GammaCoverage::everyScreen, ""},
      {"an X ramp of size zero, whatever the kernel says", {{1, true, 0, {panel}}}, {{panelTable}, {}},
       GammaCoverage::notEveryScreen, ""},
      {"no way to match the output", {{1, true, 256, {{"screen", std::nullopt}}}}, {{panelTable}, {}},
       GammaCoverage::everyScreen, "output screen matches no one kernel connector"},
      {"the card not readable", {hdmiCrtc}, {{}, {"card0: Permission denied"}}, GammaCoverage::everyScreen,
       "card0: Permission denied"},
      {"no card at all", {hdmiCrtc}, {}, GammaCoverage::everyScreen, "no DRM card here"},
  };
  for (const auto& c : cases) {
    const auto judged = judgedByKernel(c.crtcs, c.kernel);
    EXPECT_EQ(gammaCoverage(judged.crtcs), c.coverage) << c.name;
    EXPECT_EQ(judged.unchecked, c.unchecked) << c.name;
  }
}

// Only an X server on this computer has its monitors on this computer's cards.
TEST(KernelGamma, OnlyAUnixSocketLeadsToThisComputersCards) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_TRUE(onThisComputer(pair[0]));
  const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(tcp, 0);
  EXPECT_FALSE(onThisComputer(tcp)) << "an X display reached over TCP (ssh forwarding) may be another computer's";
  EXPECT_FALSE(onThisComputer(-1));
  for (int fd : {pair[0], pair[1], tcp}) ::close(fd);
}

// ---- The real reader, on this computer's cards

std::vector<std::string> cardsHere() {
  std::vector<std::string> out;
  if (DIR* dir = ::opendir("/dev/dri")) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.rfind("card", 0) == 0) out.push_back(name);
    }
    ::closedir(dir);
  }
  return out;
}

// Compared with what the kernel lists under /sys/class/drm: every connector of a readable card by
// its name, and whether it is enabled (drives a CRTC).
TEST(DrmKernelGamma, ReadsEveryConnectorOfTheCardsAsSysfsListsThem) {
  const auto cards = cardsHere();
  if (cards.empty()) GTEST_SKIP() << "no DRM card on this computer (/dev/dri has none)";
  const auto reading = DrmKernelGamma().read();
  if (reading.connectors.empty()) {
    GTEST_SKIP() << "no card could be read here: "
                 << (reading.unreadable.empty() ? std::string("none has mode setting") : reading.unreadable.front());
  }
  std::set<std::string> read;
  for (const auto& c : reading.connectors) {
    read.insert(c.card + "-" + c.name);
    std::ifstream enabled("/sys/class/drm/" + c.card + "-" + c.name + "/enabled");
    std::string word;
    ASSERT_TRUE(std::getline(enabled, word)) << c.card << "-" << c.name << " is not in /sys/class/drm";
    EXPECT_EQ(c.driving, word == "enabled") << c.card << "-" << c.name;
    if (!c.driving) {
      EXPECT_FALSE(c.gammaTable) << c.card << "-" << c.name;
    }
  }
  if (DIR* dir = ::opendir("/sys/class/drm")) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      const auto dash = name.find('-');
      if (dash == std::string::npos || name.rfind("card", 0) != 0) continue;
      bool cardRead = false;
      for (const auto& c : reading.connectors) cardRead = cardRead || c.card == name.substr(0, dash);
      if (cardRead) {
        EXPECT_EQ(read.count(name), 1u) << name << " was not read";
      }
    }
    ::closedir(dir);
  }
}

// Without cards the reader says nothing is there; a card node that is no card it could read is
// reported with why, and nothing of it is taken for a connector.
TEST(DrmKernelGamma, ReportsNoCardAndACardItCannotRead) {
  const struct {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> unreadable;
  } cases[] = {
      {"no card", {}, {}},
      {"only render nodes", {"renderD128"}, {}},
      {"a card node that is no card", {"card0", "renderD128"}, {"card0: Inappropriate ioctl for device"}},
  };
  for (const auto& c : cases) {
    TempFolder dri;
    for (const auto& file : c.files) std::ofstream(dri.path() + "/" + file) << "";
    const auto reading = DrmKernelGamma(dri.path()).read();
    EXPECT_TRUE(reading.connectors.empty()) << c.name;
    EXPECT_EQ(reading.unreadable, c.unreadable) << c.name;
  }
}

}  // namespace
}  // namespace qs

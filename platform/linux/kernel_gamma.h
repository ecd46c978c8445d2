#pragma once
// Whether the kernel can really darken the monitor behind an X output. With Xorg's modesetting
// driver every CRTC reports a 256-entry gamma ramp whatever the kernel driver can do, the server
// answers reads from the copy it was given, and a refusal by the kernel is ignored: on a monitor
// whose kernel CRTC has no gamma table (USB docks, virtual GPUs) the ramps read back zero while the
// monitor shows everything. So where an output can be matched to its kernel connector, the kernel is
// asked whether the CRTC that connector drives has a gamma table (GAMMA_LUT_SIZE or the legacy
// gamma size).
//
// Matching an output to a connector:
// - the RandR output property CONNECTOR_ID, which the modesetting, amdgpu and radeon drivers (and
//   Xwayland) set to the kernel connector's id. Ids are per card, so where several cards have a
//   connector of that id, the name decides among them;
// - the output's name: the kernel's "HDMI-A-1" is "HDMI-1" to modesetting, "HDMI-2-1" on
//   modesetting's second GPU, "HDMI1" to the intel driver. Names of other forms (amdgpu's and
//   radeon's zero-based "DisplayPort-0", which come with CONNECTOR_ID) match nothing. The NVIDIA
//   driver numbers from 0 without CONNECTOR_ID, so its "DP-1" can meet the kernel's other "DP-1" of
//   the same card; a card's CRTCs have the same gamma hardware, so the answer stands.
// An output matched to nothing, or to more than one connector, is not judged by the kernel.
//
// KernelGamma is the seam: the real reader (DrmKernelGamma) asks the cards read-only, and tests
// hand the decision readings of their own. The decision itself never throws.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qs {

// An X output as the kernel may know it.
struct OutputName {
  std::string name;                          // the RandR output name, such as "HDMI-1"
  std::optional<std::uint32_t> connectorId;  // its CONNECTOR_ID property, where the driver sets one
  friend bool operator==(const OutputName&, const OutputName&) = default;
};

// One connector of one card as the kernel reports it now.
struct KernelConnector {
  std::string card;  // such as "card0"
  std::uint32_t id = 0;
  std::string name;         // the kernel's name, such as "HDMI-A-1"
  bool driving = false;     // it drives a CRTC
  bool gammaTable = false;  // that CRTC has a gamma table
};

// What the cards said.
struct KernelConnectors {
  std::vector<KernelConnector> connectors;  // of every card that could be read
  std::vector<std::string> unreadable;      // each card that could not be, with why ("card1: Permission denied")
};

class KernelGamma {
 public:
  virtual ~KernelGamma() = default;
  // The connectors of this computer's cards now; a computer without cards reads as nothing at all.
  virtual KernelConnectors read() = 0;
};

enum class KernelAnswer {
  table,       // matched to a connector whose CRTC has a gamma table
  noTable,     // matched to a connector whose CRTC has none: this monitor cannot be darkened
  unmatched,   // no one connector of the cards that were read is this output
  unreadable,  // unmatched, and a card that could not be read may have been the one
};

KernelAnswer kernelAnswer(const OutputName& output, const KernelConnectors& kernel);

// Whether the output's name is one of the names drivers give this kernel connector.
bool namesAgree(const std::string& outputName, const std::string& kernelName);

}  // namespace qs

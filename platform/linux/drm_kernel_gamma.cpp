/*
 * Walks the card nodes of a folder and gathers, for the connectors it can read, a name, an id,
 * whether a CRTC is driven and whether that CRTC has a gamma table. read() opens a card, gives up
 * mastership, hands the descriptor to readCard() and closes it, so one failing card leaves the
 * results of the others intact. The gamma answer is reached from connector to encoder to CRTC.
 * Failures become text in the unreadable list, while a card that vanished or has no mode setting
 * is passed over.
 */
#include "platform/linux/drm_kernel_gamma.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace qs {

namespace {

// Turns a libdrm free function into a deleter type, so the early returns and continues below still
// release what libdrm allocated.
template <typename T, void (*Free)(T*)>
struct Freed {
  void operator()(T* p) const {
    if (p != nullptr) Free(p);
  }
};
using Resources = std::unique_ptr<drmModeRes, Freed<drmModeRes, drmModeFreeResources>>;
using Connector = std::unique_ptr<drmModeConnector, Freed<drmModeConnector, drmModeFreeConnector>>;
using Encoder = std::unique_ptr<drmModeEncoder, Freed<drmModeEncoder, drmModeFreeEncoder>>;
using Crtc = std::unique_ptr<drmModeCrtc, Freed<drmModeCrtc, drmModeFreeCrtc>>;
using Properties =
    std::unique_ptr<drmModeObjectProperties, Freed<drmModeObjectProperties, drmModeFreeObjectProperties>>;
using Property = std::unique_ptr<drmModePropertyRes, Freed<drmModePropertyRes, drmModeFreeProperty>>;

// Accepts "card" followed by digits alone: "card0" and "card12" pass, "card" and "renderD128" do
// not.
bool isCardName(const char* name) {
  if (std::strncmp(name, "card", 4) != 0 || name[4] == '\0') return false;
  for (const char* c = name + 4; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

std::vector<std::string> cardNames(const std::string& folder) {
  std::vector<std::string> out;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) {
    if (isCardName(entry->d_name)) out.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  // readdir() promises no order, so sorting keeps results comparable between reads. The order is
  // by text: "card10" comes before "card2".
  std::sort(out.begin(), out.end());
  return out;
}

// The CRTC's GAMMA_LUT_SIZE (drivers with colour management), else 0.
std::uint64_t gammaLutSize(int fd, std::uint32_t crtc) {
  Properties properties(drmModeObjectGetProperties(fd, crtc, DRM_MODE_OBJECT_CRTC));
  if (!properties) return 0;
  for (std::uint32_t i = 0; i < properties->count_props; ++i) {
    Property property(drmModeGetProperty(fd, properties->props[i]));
    // props and prop_values are parallel arrays, so the index of the matching property also finds
    // its value.
    if (property && std::strcmp(property->name, "GAMMA_LUT_SIZE") == 0) return properties->prop_values[i];
  }
  return 0;
}

std::string connectorName(const drmModeConnector& c) {
  const char* type = drmModeGetConnectorTypeName(c.connector_type);
  return std::string(type != nullptr ? type : "Unknown") + "-" + std::to_string(c.connector_type_id);
}

void readCard(int fd, const std::string& card, KernelConnectors& out) {
  Resources resources(drmModeGetResources(fd));
  if (!resources) {
    // A card without mode setting (a render-only GPU) drives no monitor.
    if (errno != EOPNOTSUPP && errno != EINVAL) out.unreadable.push_back(card + ": " + std::strerror(errno));
    return;
  }
  for (int i = 0; i < resources->count_connectors; ++i) {
    // The current state only: a full probe may read the monitor's EDID over its cable.
    Connector connector(drmModeGetConnectorCurrent(fd, resources->connectors[i]));
    if (!connector) continue;
    KernelConnector c;
    c.card = card;
    c.id = connector->connector_id;
    c.name = connectorName(*connector);
    // Id 0 means that no encoder is attached, so there is nothing to ask the kernel for.
    Encoder encoder(connector->encoder_id != 0 ? drmModeGetEncoder(fd, connector->encoder_id) : nullptr);
    if (encoder && encoder->crtc_id != 0) {
      c.driving = true;
      Crtc crtc(drmModeGetCrtc(fd, encoder->crtc_id));
      // Either source is enough; the walk over the CRTC's properties is skipped when the legacy
      // size is already above 0.
      c.gammaTable = (crtc && crtc->gamma_size > 0) || gammaLutSize(fd, encoder->crtc_id) > 0;
    }
    out.connectors.push_back(std::move(c));
  }
}

}  // namespace

KernelConnectors DrmKernelGamma::read() {
  KernelConnectors out;
  for (const std::string& card : cardNames(folder_)) {
    const std::string path = folder_ + "/" + card;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      // A card that went away meanwhile drives nothing.
      if (errno != ENOENT && errno != ENODEV) out.unreadable.push_back(card + ": " + std::strerror(errno));
      continue;
    }
    // The first opener of a card no display server holds becomes its master; it must not keep that.
    if (drmIsMaster(fd)) drmDropMaster(fd);
    readCard(fd, card, out);
    ::close(fd);
  }
  return out;
}

}  // namespace qs

/*
 * Builds a device from its name and Base64 key text, moving in the name and the decoded bytes on
 * success.
 */
#include "kit/accesslog/access_log_device.h"

#include "kit/base/base64.h"

namespace qs {

std::optional<AccessLogDevice> AccessLogDevice::fromBase64Key(std::string name,
                                                              std::string_view keyBase64) {
  auto key = base64Decode(keyBase64);
  if (!key) return std::nullopt;
  return AccessLogDevice{std::move(name), std::move(*key)};
}

}  // namespace qs

/*
 * Words the error for a display that cannot be captured.
 */
#include "host/platform/capturer.h"

namespace qs {

std::string displayNotAvailableText(std::uint32_t displayID) {
  return "Display " + std::to_string(displayID) + " not available for capture";
}

}  // namespace qs

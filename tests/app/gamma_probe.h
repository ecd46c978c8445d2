#pragma once
// The gamma ramps of every CRTC of the test display ($DISPLAY), read and set directly through RandR,
// for the tests of what the host does with them.

#include <vector>

#include "platform/linux/saved_ramps.h"

namespace qs::test {

std::vector<SavedRamp> readGammaRamps();
// Sets each listed CRTC's ramps; false when the display cannot be opened.
bool writeGammaRamps(const std::vector<SavedRamp>& ramps);
// The same ramps with every value zero.
std::vector<SavedRamp> zeroed(std::vector<SavedRamp> ramps);

}  // namespace qs::test

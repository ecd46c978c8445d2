#pragma once
// The computer's displays as the device may choose among them, and the map from each entry's id
// text back to the display id that capture and input use. Id texts stay the same across restarts, so
// a device can remember its choice. Displays this program made itself are never listed.
//
// listing() belongs to the main thread. The change notice runs on the backend's own strand.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/wire/display_info.h"

namespace qs {

class HostDisplays {
 public:
  struct Listing {
    std::vector<DisplayInfo> list;
    std::map<std::string, std::uint32_t> ids;
    friend bool operator==(const Listing&, const Listing&) = default;
  };

  // One display as a backend reads it, before sorting and cleaning.
  struct Found {
    DisplayInfo info;  // id: the raw id (made into a valid id text by finish)
    std::uint32_t displayID = 0;
  };

  virtual ~HostDisplays() = default;

  virtual Listing listing() = 0;
  // Called whenever the set of displays or their modes may have changed; set once, before use.
  virtual void setOnChange(std::function<void()> onChange) = 0;

  // Turns what a backend found into a listing: raw ids made into id texts (a repeated id text keeps
  // the first display), the main display first, then by x, y and id text, cleaned for sending.
  static Listing finish(std::vector<Found> found);
  // The display chosen for an id: that entry, else the main one, else the first; absent for an empty
  // listing or an entry without a display id.
  static std::optional<std::pair<std::string, std::uint32_t>> display(std::string_view id, const Listing& listing);
};

}  // namespace qs

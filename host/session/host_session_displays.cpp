// The display list told to the device and the device's choice of display. Listings are taken on the
// main thread; every hop ends on `queue`, where the list, the choice and what was sent are kept.
#include <algorithm>
#include <utility>

#include "kit/base/text_cleaning.h"
#include "kit/wire/display_catalog.h"
#include "host/host_log.h"
#include "host/session/host_session.h"

namespace qs {

namespace {

// A refused id is logged cleaned and cut to this many characters.
constexpr std::size_t refusedIDCharacters = 40;
constexpr std::string_view noDisplay = "none";

bool hasDisplay(const std::vector<DisplayInfo>& list, std::string_view id) {
  return std::any_of(list.begin(), list.end(), [id](const DisplayInfo& display) { return display.id == id; });
}

}  // namespace

void HostSession::displaysChanged() {
  if (!authenticated_ || ended_) return;
  sendDisplays(false);
}

void HostSession::sendDisplays(bool force) {
  if (!services_.displays || !services_.main) return;
  // Asked again while a listing is being taken: that listing answers, sent if either asked for it.
  displayListingForced_ = displayListingForced_ || force;
  if (displayListingPending_) return;
  displayListingPending_ = true;
  services_.main->post([weak = weak_from_this(), displays = services_.displays] {
    auto self = weak.lock();
    if (!self) return;
    auto listing = displays->listing();
    self->hop([listing = std::move(listing)](HostSession& session) mutable {
      const bool forced = session.displayListingForced_;
      session.displayListingPending_ = false;
      session.displayListingForced_ = false;
      session.applyListing(std::move(listing), forced);
    });
  });
}

void HostSession::applyListing(HostDisplays::Listing listing, bool force) {
  if (!authenticated_ || ended_) return;
  displayListing_ = std::move(listing);
  if (!chosenDisplay_.empty() && !hasDisplay(displayListing_->list, chosenDisplay_)) {
    chosenDisplay_.clear();
    const auto selected = selectedDisplay();
    std::string line = "display gone: back to the main display (";
    line += selected ? std::string_view(selected->first) : noDisplay;
    line += ")";
    hostLog(line);
  }
  sendDisplayList(force);
}

std::optional<std::pair<std::string, std::uint32_t>> HostSession::selectedDisplay() const {
  if (!displayListing_) return std::nullopt;
  return HostDisplays::display(chosenDisplay_, *displayListing_);
}

void HostSession::sendDisplayList(bool force) {
  if (!clientTakesDisplays_ || !authenticated_ || ended_ || !displayListing_ || displayListing_->list.empty()) return;
  const auto selected = selectedDisplay();
  ControlMessage::Displays message{displayListing_->list, selected ? selected->first : std::string()};
  if (!force && displaysSent_ == message) return;
  displaysSent_ = message;
  send(ControlMessage(std::move(message)));
  std::string line = "displays sent: ";
  line += std::to_string(displaysSent_->list.size());
  line += " (selected ";
  line += displaysSent_->selected;
  line += ")";
  hostLog(line);
}

void HostSession::displaySelected(const ControlMessage::SelectDisplay& message) {
  if (!services_.displays || !services_.main) return;
  // Choices made while a listing for an earlier one is being taken: the latest is applied with it.
  const bool pending = pendingDisplayChoice_.has_value();
  pendingDisplayChoice_ = message.value;
  if (pending) return;
  services_.main->post([weak = weak_from_this(), displays = services_.displays] {
    auto self = weak.lock();
    if (!self) return;
    auto listing = displays->listing();
    self->hop([listing = std::move(listing)](HostSession& session) mutable {
      const std::string id = std::move(*session.pendingDisplayChoice_);
      session.pendingDisplayChoice_.reset();
      session.chooseDisplay(std::move(listing), id);
    });
  });
}

void HostSession::chooseDisplay(HostDisplays::Listing listing, const std::string& id) {
  if (!authenticated_ || ended_) return;
  displayListing_ = std::move(listing);
  const auto before = selectedDisplay();
  const auto chosen = HostDisplays::display(id, *displayListing_);
  if (DisplayCatalog::accepts(id, displayListing_->list) && chosen) {
    chosenDisplay_ = id;
    std::string line = "display selected: ";
    line += chosen->first;
    if (id.empty()) line += " (the main display)";
    hostLog(line);
    // A stream of a physical display moves to the chosen one at once; a virtual display's stream
    // keeps going, and the choice applies to the next stream.
    if ((!before || before->first != chosen->first) && streamMode_ == DisplayMode::mirrorMain && request_) {
      captureRestarts_ = 0;
      startStream(*request_);
    }
  } else {
    std::string line = "display not taken: \"";
    line += cleanAndCut(id, refusedIDCharacters);
    line += "\" is not a display of this computer (still ";
    line += before ? std::string_view(before->first) : noDisplay;
    line += ")";
    hostLog(line);
  }
  // The device learns which display is selected, also after a refusal.
  sendDisplayList(true);
}

}  // namespace qs

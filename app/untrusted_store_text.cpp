/*
 * Picks fixed wording for two known groups and, for other names, builds a notice that quotes the
 * name, so a new group gets a usable text without a change here.
 */
#include "app/untrusted_store_text.h"

namespace qs {

namespace {

constexpr std::string_view pairingsText =
    "The list of paired devices was changed outside Quillspan Host and is not used: pair your devices again.";
constexpr std::string_view settingsText =
    "The security settings were changed outside Quillspan Host: the strictest settings apply until you set them "
    "again.";
constexpr std::string_view otherPrefix = "Stored data (";
constexpr std::string_view otherSuffix = ") was changed outside Quillspan Host and is not used.";
constexpr std::string_view settingsButton = "Start afresh with the standard settings";
constexpr std::string_view otherButton = "Start afresh";

}  // namespace

std::string untrustedStoreText(std::string_view name) {
  if (name == pairingsGroupName) return std::string(pairingsText);
  if (name == settingsGroupName) return std::string(settingsText);
  std::string text(otherPrefix);
  text += name;
  text += otherSuffix;
  return text;
}

// The pairings group shares the short title with unknown names. The view refers to a string
// literal, so it stays valid for the whole run.
std::string_view untrustedStoreButton(std::string_view name) {
  return name == settingsGroupName ? settingsButton : otherButton;
}

}  // namespace qs

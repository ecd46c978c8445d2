/*
 * Translates the reasons for refusing a clipboard picture to and from their texts, and checks a
 * picture's byte count and sides against the limits.
 */
#include "kit/transfer/clip_image.h"

namespace qs::ClipImage {

std::string_view text(Reason reason) {
  switch (reason) {
    case Reason::tooLarge: return "too-large";
    case Reason::notAllowed: return "not-allowed";
    case Reason::notAnImage: return "not-an-image";
    case Reason::timeout: return "timeout";
    case Reason::replaced: return "replaced";
    case Reason::watchOnly: return "watch-only";
    case Reason::failed: return "failed";
  }
  return "failed";
}

// Searches the texts given by text(), so there is no second table to keep in step.
std::optional<Reason> reasonFromRaw(std::string_view code) {
  for (const Reason reason : allReasons) {
    if (text(reason) == code) return reason;
  }
  return std::nullopt;
}

// An unknown code becomes failed here, while reasonFromRaw lets the caller tell it apart.
Reason reasonFromCode(std::string_view code) { return reasonFromRaw(code).value_or(Reason::failed); }

std::optional<Reason> check(std::uint64_t size, std::int64_t width, std::int64_t height) {
  // Tested first, so a picture 0 wide is notAnImage however many bytes it has.
  if (width <= 0 || height <= 0 || size < minBytes) return Reason::notAnImage;
  // Both sides are at most maxSide before they are multiplied, so the product cannot overflow.
  if (size <= maxBytes && width <= maxSide && height <= maxSide && width * height <= maxPixels) return std::nullopt;
  return Reason::tooLarge;
}

}  // namespace qs::ClipImage

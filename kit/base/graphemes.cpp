#include "kit/base/graphemes.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <cstdint>
#include <limits>

#include "kit/base/utf8.h"

namespace qs {
namespace {

// Opening a break iterator loads its rules, so each thread keeps one and only re-targets it.
class CharacterBreaks {
 public:
  CharacterBreaks() {
    UErrorCode status = U_ZERO_ERROR;
    iterator_ = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    if (U_FAILURE(status)) iterator_ = nullptr;
  }
  ~CharacterBreaks() {
    if (iterator_ != nullptr) ubrk_close(iterator_);
  }
  CharacterBreaks(const CharacterBreaks&) = delete;
  CharacterBreaks& operator=(const CharacterBreaks&) = delete;

  // Calls onBoundary(byteOffset) for each boundary after the start, in order, until it returns false.
  // The text must be valid UTF-8; offsets of a UTF-8 UText are byte offsets. Without ICU's data each
  // code point counts as one character.
  template <typename F>
  void walk(std::string_view text, F&& onBoundary) {
    // Break positions are 32-bit.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
      return walkScalars(text, onBoundary);
    }
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
    if (U_FAILURE(status) || iterator_ == nullptr) {
      if (ut != nullptr) utext_close(ut);
      return walkScalars(text, onBoundary);
    }
    ubrk_setUText(iterator_, ut, &status);
    if (U_FAILURE(status)) {
      utext_close(ut);
      return walkScalars(text, onBoundary);
    }
    for (std::int32_t b = ubrk_next(iterator_); b != UBRK_DONE; b = ubrk_next(iterator_)) {
      if (!onBoundary(static_cast<std::size_t>(b))) break;
    }
    // Leave the iterator pointing at nothing of ours before the UText goes.
    static const UChar empty[1] = {0};
    UErrorCode resetStatus = U_ZERO_ERROR;
    ubrk_setText(iterator_, empty, 0, &resetStatus);
    utext_close(ut);
  }

 private:
  template <typename F>
  static void walkScalars(std::string_view text, F&& onBoundary) {
    for (std::size_t pos = 0; pos < text.size();) {
      pos += decodeUtf8At(text, pos).length;
      if (!onBoundary(pos)) break;
    }
  }

  UBreakIterator* iterator_ = nullptr;
};

CharacterBreaks& breaks() {
  thread_local CharacterBreaks instance;
  return instance;
}

}  // namespace

std::size_t graphemeCount(std::string_view text) {
  const std::string valid = toValidUtf8(text);
  std::size_t count = 0;
  breaks().walk(valid, [&](std::size_t) {
    ++count;
    return true;
  });
  return count;
}

std::string cutToGraphemes(std::string_view text, std::size_t limit) {
  std::string valid = toValidUtf8(text);
  if (limit == 0) return {};
  std::size_t count = 0;
  std::size_t end = valid.size();
  breaks().walk(valid, [&](std::size_t boundary) {
    if (++count < limit) return true;
    end = boundary;
    return false;
  });
  valid.resize(end);
  return valid;
}

std::string cutToUtf8Bytes(std::string_view text, std::size_t maxBytes) {
  std::string valid = toValidUtf8(text);
  if (valid.size() <= maxBytes) return valid;
  std::size_t end = 0;
  breaks().walk(valid, [&](std::size_t boundary) {
    if (boundary > maxBytes) return false;
    end = boundary;
    return true;
  });
  valid.resize(end);
  return valid;
}

}  // namespace qs

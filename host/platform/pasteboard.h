#pragma once
// The computer's clipboard as the host session uses it: text, pictures, the types on offer, and a
// change count. The change count is raised by every change another program makes and by our own
// writes before they return, and each write returns the count it produced, so the session can note
// its own write and never offer it back. Every call except changeCount() belongs to the GUI (main)
// thread; changeCount() may be read from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/base/bytes.h"

namespace qs {

class Pasteboard {
 public:
  // The PNG type pictures are written with.
  static constexpr const char* pngType = "image/png";
  // Picture types read from the clipboard, most preferred first.
  static constexpr const char* imageTypes[] = {"image/png", "image/tiff", "image/jpeg", "image/bmp", "image/webp"};

  virtual ~Pasteboard() = default;

  virtual std::uint64_t changeCount() const = 0;
  // The types (MIME names) the current contents are offered as.
  virtual std::vector<std::string> types() const = 0;
  // The contents as plain text, when they have a text form.
  virtual std::optional<std::string> text() const = 0;
  // The raw bytes of the first of imageTypes on offer, never decoded here; absent when none is.
  virtual std::optional<Bytes> imageData() const = 0;

  // Replace the whole contents; each returns the change count after the write.
  virtual std::uint64_t setText(const std::string& text) = 0;
  virtual std::uint64_t setPng(const Bytes& png) = 0;
};

}  // namespace qs

#pragma once
// Turns pictures into the one form the picture channel carries: an 8-bit sRGB PNG within the limits
// of ClipImage, with its pixel size. Size limits are checked on the declared size before anything is
// decoded and again on the decoded picture. Colours are converted to sRGB, never re-tagged; an EXIF
// orientation is applied. A conversion holds at most the one decoded 8-bit bitmap and a little more,
// and gives way (stops early) once its caller no longer wants the result. Pure over its inputs: any
// thread (the host runs it on its pictures queue, which every session shares).

#include <cstdint>
#include <functional>
#include <optional>

#include "kit/base/bytes.h"
#include "kit/base/result.h"
#include "kit/transfer/clip_image.h"

namespace qs {

class PictureConverter {
 public:
  struct Picture {
    Bytes png;
    std::int64_t width = 0;
    std::int64_t height = 0;
    friend bool operator==(const Picture&, const Picture&) = default;
  };

  // Asked now and then while a conversion runs, on its thread: true once the result is no longer
  // wanted (the delivery was superseded, the session ended). Null: never.
  using GiveWay = std::function<bool()>;

  virtual ~PictureConverter() = default;

  // Image bytes of any readable type (from the clipboard) to an upright PNG picture, or the reason:
  // notAnImage and tooLarge, and failed when it gave way.
  virtual Result<Picture, ClipImage::Reason> picture(ByteView imageData, const GiveWay& giveWay) const = 0;

  // A PNG received from the peer, with its announced size, checked, decoded and freshly encoded, so
  // that none of the peer's bytes reach the clipboard. Absent unless it is one complete, undamaged,
  // non-animated PNG of exactly that size within the limits, and when it gave way.
  virtual std::optional<Picture> sanitised(ByteView png, std::int64_t width, std::int64_t height,
                                           const GiveWay& giveWay) const = 0;
};

}  // namespace qs

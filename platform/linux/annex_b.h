#pragma once
// Splitting an encoder's Annex B byte stream into NAL units and sorting them into the stream's frame
// form: parameter sets apart, access unit delimiters dropped, every other unit with a 4-byte
// big-endian length. Pure; any thread.

#include <optional>
#include <vector>

#include "kit/base/bytes.h"
#include "kit/wire/encoded_frame.h"
#include "kit/wire/stream_enums.h"

namespace qs {

// The NAL units between 3- and 4-byte start codes, each without the zero bytes that trail it (they
// belong to the next start code or are padding). Empty units are left out.
std::vector<ByteView> splitAnnexB(ByteView stream);

// The frame for one access unit. A keyframe must hold an IDR picture and its parameter sets;
// otherwise (and for a unit without any picture data) the result is absent.
std::optional<EncodedFrame> encodedFrameFromAnnexB(ByteView accessUnit, VideoCodec codec, bool keyframe,
                                                   std::uint64_t captureMicros);

}  // namespace qs

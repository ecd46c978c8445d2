/*
 * Turns a compressed picture into one byte string and back. Writing goes through
 * serializedHeader(), which alone checks the limits and lays out the count and the sets;
 * serialized() then appends the NAL data. Both fromSerialized() overloads parse that prefix with
 * readParameterSets() and differ in how they take the rest: one copies it, the other keeps the
 * buffer it was given.
 */
#include "kit/wire/encoded_frame.h"

#include <utility>

#include "kit/base/byte_reader.h"
#include "kit/base/byte_writer.h"

namespace qs {

namespace {

// Reads the count and the parameter sets; on success the reader stands at the first NAL byte.
std::optional<std::vector<Bytes>> readParameterSets(ByteReader& reader) {
  // A count of 0 is valid: it yields an empty list, with the reader one byte in.
  const auto count = reader.u8();
  if (!count) return std::nullopt;
  std::vector<Bytes> sets;
  sets.reserve(*count);
  for (unsigned i = 0; i < *count; ++i) {
    const auto length = reader.u16();
    if (!length) return std::nullopt;
    auto set = reader.bytes(*length);
    if (!set) return std::nullopt;
    sets.push_back(std::move(*set));
  }
  return sets;
}

}  // namespace

std::optional<Bytes> EncodedFrame::serializedHeader() const {
  if (parameterSets.size() > maxParameterSets) return std::nullopt;
  // One byte for the count, then two length bytes per set: sets of 10 and 4 bytes make 1 + 12 + 6
  // = 19.
  std::size_t size = 1;
  for (const Bytes& set : parameterSets) {
    if (set.size() > maxParameterSetSize) return std::nullopt;
    size += 2 + set.size();
  }
  ByteWriter writer(size);
  writer.u8(static_cast<std::uint8_t>(parameterSets.size()));
  for (const Bytes& set : parameterSets) {
    writer.u16(static_cast<std::uint16_t>(set.size()));
    writer.bytes(set);
  }
  return std::move(writer).data();
}

std::optional<Bytes> EncodedFrame::serialized() const {
  std::optional<Bytes> out = serializedHeader();
  if (!out) return std::nullopt;
  out->reserve(out->size() + nalData.size());
  out->insert(out->end(), nalData.begin(), nalData.end());
  return out;
}

std::optional<EncodedFrame> EncodedFrame::fromSerialized(ByteView serialized, bool isKeyframe,
                                                         std::uint64_t captureMicros) {
  ByteReader reader(serialized);
  auto sets = readParameterSets(reader);
  if (!sets) return std::nullopt;
  EncodedFrame frame;
  frame.isKeyframe = isKeyframe;
  frame.parameterSets = std::move(*sets);
  frame.nalData = reader.rest();
  frame.captureMicros = captureMicros;
  return frame;
}

std::optional<EncodedFrame> EncodedFrame::fromSerialized(Bytes&& serialized, bool isKeyframe,
                                                         std::uint64_t captureMicros) {
  ByteReader reader(serialized);
  auto sets = readParameterSets(reader);
  if (!sets) return std::nullopt;
  const auto nalStart = static_cast<std::ptrdiff_t>(reader.offset());
  EncodedFrame frame;
  frame.isKeyframe = isKeyframe;
  frame.parameterSets = std::move(*sets);
  // Shifts the NAL bytes to the front of the same allocation, which the frame then takes over.
  serialized.erase(serialized.begin(), serialized.begin() + nalStart);
  frame.nalData = std::move(serialized);
  frame.captureMicros = captureMicros;
  return frame;
}

}  // namespace qs

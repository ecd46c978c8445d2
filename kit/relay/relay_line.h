#pragma once
// Lines of the relay protocol: one JSON object and a line feed. Lines we write are compact, keys in
// ascending order, "/" escaped as "\/". A line we read may hold at most 1,024 bytes before its line
// feed and must be a JSON object; numbers follow the strict reader (47811.0 is the integer 47811).
//
// The reader takes one byte at a time from the stream, so every byte after the line feed stays in
// the stream (a relayed session's framed control stream follows the relay's line directly).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "kit/base/bytes.h"
#include "kit/base/strict_json.h"
#include "kit/wire/framed_connection.h"

namespace qs::Relay {

inline constexpr std::size_t maxLineBytes = 1024;

// The object's line; "{}\n" should it not be writable (a value that is no valid JSON).
Bytes line(const Json& object);
// {"ping":1} and a line feed, built once.
const Bytes& pingMessage();
Bytes clientRegistration(std::string_view id, std::string_view key);

// The object a line's text (without its line feed) holds; absent for anything else.
std::optional<Json> parseLine(ByteView text);

// Collects one line byte by byte.
class LineReader {
 public:
  enum class Step { more, line, failed };
  Step feed(std::uint8_t byte);
  // After Step::line: the parsed object, or absent when the text is no JSON object.
  std::optional<Json> take();

 private:
  Bytes buffer_;
};

using LineCompletion = std::function<void(std::optional<Json>)>;
// Reads one line and calls the completion once, on the stream's executor: with the object, or with
// nothing for a closed stream, an error, an over-long line or a text that is no JSON object.
void receiveLine(std::shared_ptr<FramedConnection::Stream> stream, LineCompletion completion);

}  // namespace qs::Relay

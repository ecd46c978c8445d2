/*
 * Writes relay messages as JSON lines and reads one line from a stream asynchronously. A read is a
 * chain of one-byte reads: each handler feeds the LineReader and either starts the next read or
 * finishes with the parsed object or nothing. The chain keeps its own state alive until it
 * finishes.
 */
#include "kit/relay/relay_line.h"

#include <array>

#include <asio/post.hpp>

namespace qs::Relay {

Bytes line(const Json& object) {
  JsonDumpOptions options;
  options.escapeSlash = true;
  std::string text = "{}";
  if (object.is_object()) {
    if (auto dumped = dumpJson(object, options)) text = std::move(*dumped);
  }
  text.push_back('\n');
  return Bytes(text.begin(), text.end());
}

const Bytes& pingMessage() {
  static const Bytes ping = line(Json{{"ping", 1}});
  return ping;
}

Bytes clientRegistration(std::string_view id, std::string_view key) {
  return line(Json{{"role", "client"}, {"id", std::string(id)}, {"key", std::string(key)}});
}

std::optional<Json> parseLine(ByteView text) {
  auto parsed = parseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

LineReader::Step LineReader::feed(std::uint8_t byte) {
  // Testing for the line feed first lets a text of exactly 1,024 bytes pass; one more byte fails.
  if (byte == '\n') return Step::line;
  if (buffer_.size() >= maxLineBytes) return Step::failed;
  buffer_.push_back(byte);
  return Step::more;
}

std::optional<Json> LineReader::take() {
  auto parsed = parseLine(buffer_);
  // Clearing even after a failed parse leaves the reader ready for another line.
  buffer_.clear();
  return parsed;
}

namespace {

struct LineRead : std::enable_shared_from_this<LineRead> {
  std::shared_ptr<FramedConnection::Stream> stream;
  LineCompletion completion;
  LineReader reader;
  std::array<std::uint8_t, 1> byte{};

  void next() {
    // The captured pointer keeps this object, and with it the byte buffer, alive while the read is
    // pending.
    stream->readExactly(asio::buffer(byte), [self = shared_from_this()](std::error_code ec, std::size_t n) {
      if (ec || n != 1) return self->finish(std::nullopt);
      switch (self->reader.feed(self->byte[0])) {
        case LineReader::Step::more:
          return self->next();
        case LineReader::Step::line:
          return self->finish(self->reader.take());
        case LineReader::Step::failed:
          return self->finish(std::nullopt);
      }
    });
  }

  void finish(std::optional<Json> result) {
    // The completion is moved out and the stream released before the call, so a repeated finish
    // would call nothing.
    LineCompletion done = std::move(completion);
    completion = nullptr;
    stream.reset();
    if (done) done(std::move(result));
  }
};

}  // namespace

void receiveLine(std::shared_ptr<FramedConnection::Stream> stream, LineCompletion completion) {
  auto read = std::make_shared<LineRead>();
  read->stream = std::move(stream);
  read->completion = std::move(completion);
  auto executor = read->stream->executor();
  // Posting means the completion cannot run inside the receiveLine call itself.
  asio::post(executor, [read] { read->next(); });
}

}  // namespace qs::Relay

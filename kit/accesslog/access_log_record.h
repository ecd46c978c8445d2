#pragma once
// One access-log record and its one canonical line.
//
// The line is a JSON object without white space: "seq", "time", "event", then the fields in
// ascending byte order of their names, then "prev". Texts are escaped by Unicode scalar with only
// \" \\ and lowercase \uXXXX (for U+0000-001F, U+007F-009F, U+2028, U+2029), so a record is always
// exactly one line and has exactly one line form. The hash of a line (SHA-256 of its bytes, 64
// lowercase hex digits) is the `prev` of the next record, which chains the log.
//
// The reader accepts a line only when it is byte for byte the line the writer would produce for
// the record it describes; it returns nothing for anything else and never throws. Plain values,
// any thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/accesslog/access_log_value.h"
#include "kit/base/bytes.h"

namespace qs {

// Field name to value. std::string orders by unsigned bytes, which is the line's field order.
using AccessLogFields = std::map<std::string, AccessLogValue>;

struct AccessLogRecord {
  static constexpr std::string_view genesis =
      "0000000000000000000000000000000000000000000000000000000000000000";
  static constexpr std::array<std::string_view, 4> reservedKeys{"seq", "time", "event", "prev"};

  std::uint64_t seq = 0;
  std::string time;
  std::string event;
  AccessLogFields fields;
  std::string prev;

  AccessLogRecord() = default;
  // Drops every field whose name breaks `isValidFieldName`.
  AccessLogRecord(std::uint64_t seq, std::string time, std::string event, AccessLogFields fields,
                  std::string prev);

  // [a-z][A-Za-z0-9]* and not a reserved key.
  static bool isValidFieldName(std::string_view name);
  static AccessLogFields validFields(AccessLogFields fields);

  // The canonical line, without a line end. Fields with invalid names (possible only when
  // `fields` was filled directly) are left out, so the line is always readable. Bytes of a text
  // that are not UTF-8 are written as U+FFFD.
  std::string line() const;
  std::string hash() const;
  static std::string hashOf(std::string_view line);
  static std::string hashOf(ByteView bytes);

  // The record of a canonical line (without its line end); nothing for any other text.
  static std::optional<AccessLogRecord> fromLine(std::string_view line);

  // A text in its quoted, escaped form as it stands inside a line.
  static std::string escape(std::string_view text);

  // "YYYY-MM-DDThh:mm:ss.mmmZ" (UTC), the moment rounded down to the millisecond, so -1 ms is
  // 1969-12-31T23:59:59.999Z. The first seven characters are the record's month.
  static std::string timestamp(std::int64_t millisecondsSince1970);
  static std::string timestamp(std::chrono::system_clock::time_point moment);

  friend bool operator==(const AccessLogRecord&, const AccessLogRecord&) = default;
};

}  // namespace qs

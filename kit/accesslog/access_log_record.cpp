/*
 * Writes an access record as its one line, hashes that line and reads it back. Writing and reading
 * share one definition of the form: LineReader parses a line into members, builds a record from
 * them and accepts it only if line() renders the same bytes again. A change to line() or
 * appendEscaped therefore also changes which stored lines can be read and what a record hashes to.
 * The calendar helpers serve timestamp, which computes UTC dates by arithmetic alone.
 */
#include "kit/accesslog/access_log_record.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>

#include "kit/base/hex.h"
#include "kit/base/utf8.h"
#include "kit/crypto/hash.h"

namespace qs {
namespace {

// The highest scalar listed is 0x2029, so each escape fits the four hex digits appendEscaped
// writes and no surrogate pair is needed.
bool needsUnicodeEscape(char32_t scalar) {
  return scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F) || scalar == 0x2028 ||
         scalar == 0x2029;
}

// ASCII that is copied as it is: most of every line.
bool isPlainAscii(unsigned char byte) {
  return byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\';
}

// Copies each run of plain ASCII in one append and decodes only the scalar that stops a run. The
// bytes written here go into the hash, so the choice of escapes and the digit case are part of the
// format.
void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  out += '"';
  for (std::size_t at = 0; at < text.size();) {
    std::size_t plain = at;
    while (plain < text.size() && isPlainAscii(static_cast<unsigned char>(text[plain]))) ++plain;
    if (plain > at) {
      out.append(text.substr(at, plain - at));
      at = plain;
      continue;
    }
    // Ill-formed bytes are written as U+FFFD so that every line the store writes reads back.
    const Utf8Step step = decodeUtf8At(text, at);
    const char32_t scalar = step.codePoint;
    if (scalar == U'"') {
      out += "\\\"";
    } else if (scalar == U'\\') {
      out += "\\\\";
    } else if (needsUnicodeEscape(scalar)) {
      out += "\\u";
      // Highest four bits first: U+001F becomes 0, 0, 1, f.
      out += digits[(scalar >> 12) & 0xF];
      out += digits[(scalar >> 8) & 0xF];
      out += digits[(scalar >> 4) & 0xF];
      out += digits[scalar & 0xF];
    } else if (step.valid) {
      // A well-formed scalar that needs no escape keeps its original bytes.
      out.append(text.substr(at, step.length));
    } else {
      appendUtf8(out, scalar);
    }
    at += step.length;
  }
  out += '"';
}

// The kind selects the one accessor that may be dereferenced. Integers and booleans stand without
// quotes, which is how readValue tells them from texts.
void appendValue(std::string& out, const AccessLogValue& value) {
  switch (value.kind()) {
    case AccessLogValue::Kind::string: appendEscaped(out, *value.asString()); break;
    case AccessLogValue::Kind::integer: out += std::to_string(*value.asInt()); break;
    case AccessLogValue::Kind::boolean: out += *value.asBool() ? "true" : "false"; break;
  }
}

// Days since 1970-01-01 to a proleptic Gregorian date (the well-known era-based conversion).
struct CivilDate {
  long long year;
  long long month;
  long long day;
};

// Day 0 traced: 719468 lies in era 4 with day of era 135080, which gives year of era 369 and day
// of year 306. The shifted month is 10, so the day is 1, the month 1 and the year 369 + 1600 + 1 =
// 1970.
CivilDate civilFromDays(long long days) {
  // Moves the origin to 0000-03-01. With years starting in March, the leap day is the last day of
  // its year and month lengths follow one formula.
  days += 719468;
  // An era is 400 years, or 146097 days. The adjustment makes the division round down, so day -1
  // falls in era -1 and dayOfEra stays within 0 to 146096.
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long dayOfEra = days - era * 146097;
  const long long yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const long long shiftedMonth = (5 * dayOfYear + 2) / 153;
  const long long day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
  const long long month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  // January and February end the March-based year, so they belong to the next calendar year.
  return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Rounds towards minus infinity, where plain division rounds towards zero: -7 by 2 gives -3 with
// remainder -1, and so -4.
long long floorDiv(long long a, long long b) {
  const long long q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// The strict reader: the grammar of the line with nothing allowed that the writer never emits
// except what the final comparison with the re-rendered line rejects anyway.
class LineReader {
 public:
  explicit LineReader(std::string_view line) : line_(line) {}

  // Collects the members in the order written, since build checks them by position. At least one
  // member is required, so "{}" is refused, as is a comma before the closing brace.
  std::optional<AccessLogRecord> read() {
    if (!consume('{')) return std::nullopt;
    std::vector<std::pair<std::string, AccessLogValue>> members;
    for (;;) {
      auto key = readString();
      if (!key || !consume(':')) return std::nullopt;
      auto value = readValue();
      if (!value) return std::nullopt;
      members.emplace_back(std::move(*key), std::move(*value));
      if (consume(',')) continue;
      if (consume('}')) break;
      return std::nullopt;
    }
    // Text after the closing brace, a line feed included, makes the line unreadable.
    if (at_ != line_.size()) return std::nullopt;
    return build(std::move(members));
  }

 private:
  bool consume(char c) {
    if (at_ < line_.size() && line_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  // Does not look at what follows the word: for "truex" the x is left over, and read() refuses it
  // as neither a comma nor a closing brace.
  bool consumeWord(std::string_view word) {
    if (line_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  std::optional<std::string> readString() {
    if (!consume('"')) return std::nullopt;
    std::string out;
    // Stays true while only ASCII has been seen, which spares such texts the UTF-8 check at the
    // end.
    bool ascii = true;
    for (;;) {
      std::size_t run = at_;
      while (run < line_.size() && line_[run] != '"' && line_[run] != '\\') {
        ascii = ascii && static_cast<unsigned char>(line_[run]) < 0x80;
        ++run;
      }
      out.append(line_.substr(at_, run - at_));
      at_ = run;
      if (at_ >= line_.size()) return std::nullopt;
      const char c = line_[at_++];
      if (c == '"') break;
      if (at_ >= line_.size()) return std::nullopt;
      const char escaped = line_[at_++];
      if (escaped == '"' || escaped == '\\') {
        out += escaped;
      } else if (escaped == 'u') {
        const auto scalar = readHex4();
        // Surrogates are not Unicode scalars and have no UTF-8 form, so an escape naming one is
        // refused.
        if (!scalar || (*scalar >= 0xD800 && *scalar <= 0xDFFF)) return std::nullopt;
        appendUtf8(out, *scalar);
        ascii = ascii && *scalar < 0x80;
      } else {
        return std::nullopt;
      }
    }
    if (!ascii && !isValidUtf8(out)) return std::nullopt;
    return out;
  }

  std::optional<char32_t> readHex4() {
    // The subtraction cannot wrap, because at_ never passes the end of the line.
    if (line_.size() - at_ < 4) return std::nullopt;
    char32_t scalar = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = line_[at_++];
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return std::nullopt;
      }
      scalar = scalar * 16 + static_cast<char32_t>(digit);
    }
    return scalar;
  }

  std::optional<AccessLogValue> readValue() {
    if (at_ >= line_.size()) return std::nullopt;
    const char c = line_[at_];
    if (c == '"') {
      auto text = readString();
      if (!text) return std::nullopt;
      return AccessLogValue(std::move(*text));
    }
    if (consumeWord("true")) return AccessLogValue(true);
    if (consumeWord("false")) return AccessLogValue(false);
    if (c == '-' || (c >= '0' && c <= '9')) return readInteger();
    return std::nullopt;
  }

  // The sign is optional but at least one digit must follow. A number outside the signed 64-bit
  // range makes from_chars report an error, so it is refused and not clamped.
  std::optional<AccessLogValue> readInteger() {
    const std::size_t start = at_;
    if (line_[at_] == '-') ++at_;
    const std::size_t digitsStart = at_;
    while (at_ < line_.size() && line_[at_] >= '0' && line_[at_] <= '9') ++at_;
    if (at_ == digitsStart) return std::nullopt;
    const std::string_view written = line_.substr(start, at_ - start);
    std::int64_t number = 0;
    const auto [end, error] =
        std::from_chars(written.data(), written.data() + written.size(), number);
    if (error != std::errc() || end != written.data() + written.size()) return std::nullopt;
    // Leading zeros, "-0" and the like read as a number but do not read back to the same digits.
    if (std::to_string(number) != written) return std::nullopt;
    return AccessLogValue(number);
  }

  // The first three members and the last have fixed places; whatever lies between them is a field.
  std::optional<AccessLogRecord> build(
      std::vector<std::pair<std::string, AccessLogValue>> members) const {
    // With fewer than four members, back() would be one of the first three instead of a separate
    // "prev".
    if (members.size() < 4) return std::nullopt;
    const auto& seq = members[0];
    const auto& time = members[1];
    const auto& event = members[2];
    const auto& prev = members.back();
    if (seq.first != "seq" || !seq.second.asInt() || *seq.second.asInt() < 1) return std::nullopt;
    if (time.first != "time" || !time.second.asString()) return std::nullopt;
    if (event.first != "event" || !event.second.asString()) return std::nullopt;
    if (prev.first != "prev" || !prev.second.asString()) return std::nullopt;
    AccessLogRecord record;
    record.seq = static_cast<std::uint64_t>(*seq.second.asInt());
    record.time = *time.second.asString();
    record.event = *event.second.asString();
    record.prev = *prev.second.asString();
    // Starts after "event" and stops before the last member, which is "prev".
    for (std::size_t i = 3; i + 1 < members.size(); ++i) {
      auto& [name, value] = members[i];
      if (!AccessLogRecord::isValidFieldName(name)) return std::nullopt;
      // The map keeps one value for a name, so emplace failing means a duplicate, and the line is
      // refused.
      if (!record.fields.emplace(std::move(name), std::move(value)).second) return std::nullopt;
    }
    // Settles what the parser let through: fields out of order, uppercase hex digits or unescaped
    // control characters all render differently from the line read.
    if (record.line() != line_) return std::nullopt;
    return record;
  }

  std::string_view line_;
  std::size_t at_ = 0;
};

}  // namespace

AccessLogRecord::AccessLogRecord(std::uint64_t seqNumber, std::string timeText,
                                 std::string eventName, AccessLogFields recordFields,
                                 std::string prevHash)
    : seq(seqNumber),
      time(std::move(timeText)),
      event(std::move(eventName)),
      fields(validFields(std::move(recordFields))),
      prev(std::move(prevHash)) {}

bool AccessLogRecord::isValidFieldName(std::string_view name) {
  if (name.empty() || name.front() < 'a' || name.front() > 'z') return false;
  const bool lettersAndDigits = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  return lettersAndDigits &&
         std::find(reservedKeys.begin(), reservedKeys.end(), name) == reservedKeys.end();
}

AccessLogFields AccessLogRecord::validFields(AccessLogFields candidates) {
  std::erase_if(candidates, [](const auto& field) { return !isValidFieldName(field.first); });
  return candidates;
}

std::string AccessLogRecord::line() const {
  std::string out;
  // An estimate that saves reallocations; a longer line still grows as needed.
  out.reserve(128 + time.size() + event.size() + prev.size() + 48 * fields.size());
  out += "{\"seq\":";
  out += std::to_string(seq);
  out += ",\"time\":";
  appendEscaped(out, time);
  out += ",\"event\":";
  appendEscaped(out, event);
  // The map's order is the line's field order, so two records with equal contents render the same
  // bytes however their fields were added.
  for (const auto& [name, value] : fields) {
    // A name is written without escaping, which is right only for letters and digits. It also
    // keeps a field from posing as a reserved key.
    if (!isValidFieldName(name)) continue;
    out += ",\"";
    out += name;
    out += "\":";
    appendValue(out, value);
  }
  out += ",\"prev\":";
  appendEscaped(out, prev);
  out += '}';
  return out;
}

// Renders the line anew on each call; nothing is cached, so a change to a member shows in the next
// hash.
std::string AccessLogRecord::hash() const { return hashOf(line()); }

std::string AccessLogRecord::hashOf(std::string_view text) {
  return hashOf(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string AccessLogRecord::hashOf(ByteView bytes) {
  // libcrypto fails here only when out of memory; an empty hash then matches no line.
  const auto digest = sha256(bytes);
  return digest ? hexDigits(*digest) : std::string();
}

std::optional<AccessLogRecord> AccessLogRecord::fromLine(std::string_view text) {
  return LineReader(text).read();
}

std::string AccessLogRecord::escape(std::string_view text) {
  std::string out;
  // Two more for the quotes; escapes may still make it grow.
  out.reserve(text.size() + 2);
  appendEscaped(out, text);
  return out;
}

std::string AccessLogRecord::timestamp(std::int64_t millisecondsSince1970) {
  constexpr long long millisecondsPerDay = 86'400'000;
  // Remainder first: days * millisecondsPerDay can lie outside the 64-bit range.
  long long ofDay = millisecondsSince1970 % millisecondsPerDay;
  // The remainder takes the sign of the input, so a moment before 1970 needs a day added. For
  // -86400001 it is -1, which becomes 86399999, and floorDiv gives day -2:
  // 1969-12-30T23:59:59.999Z.
  if (ofDay < 0) ofDay += millisecondsPerDay;
  const long long days = floorDiv(millisecondsSince1970, millisecondsPerDay);
  const CivilDate date = civilFromDays(days);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ", date.year,
                date.month, date.day, ofDay / 3'600'000, ofDay / 60'000 % 60, ofDay / 1000 % 60,
                ofDay % 1000);
  return text;
}

std::string AccessLogRecord::timestamp(std::chrono::system_clock::time_point moment) {
  // floor rounds down before 1970 as well, where duration_cast would round towards zero and give
  // the later millisecond.
  const auto milliseconds =
      std::chrono::floor<std::chrono::milliseconds>(moment.time_since_epoch()).count();
  return timestamp(static_cast<std::int64_t>(milliseconds));
}

}  // namespace qs

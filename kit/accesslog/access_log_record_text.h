#pragma once
// What the log window shows about one record: the sentence of what happened, who it was about,
// when, and any field as text. They read only the record; a field of an unexpected kind or a
// missing field gives the stand-in the sentence names, never an error. Pure; any thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "kit/accesslog/access_log_record.h"

namespace qs::AccessLogRecordText {

// A field's value as text: a text unchanged, an integer in decimal, a boolean "yes" or "no";
// absent when the record has no such field.
std::optional<std::string> fieldText(const AccessLogRecord& record, std::string_view name);

// The English sentence for the record; for an event name the host does not write, the name.
std::string what(const AccessLogRecord& record);

// "device (fingerprint)", the device alone without a fingerprint, "This computer" without a
// device.
std::string who(const AccessLogRecord& record);

// A moment in milliseconds: years up to 9999 fit, which the system clock's nanoseconds do not.
using Moment = std::chrono::sys_time<std::chrono::milliseconds>;

// The moment of the record's time text read as an internet date-time with fractional seconds
// ("2025-03-14T09:26:53.589Z", or with an offset such as "+01:00"), to the millisecond; absent when
// the text does not read.
std::optional<Moment> date(const AccessLogRecord& record);
std::optional<Moment> date(std::string_view timeText);

}  // namespace qs::AccessLogRecordText

/*
 * Pins down the one-line text form of a log record to the byte, since the record's SHA-256 is
 * taken over that line. The tests go from single values and field names, through rendering and
 * escaping, to the reader, which has to refuse other spellings of the same data, and to the time
 * text. At the end random records go from record to line and back, and a separate Python writer
 * has to produce the same bytes and hashes.
 */
#include "kit/accesslog/access_log_record.h"
#include "kit/base/strict_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace qs {
namespace {

const std::string zeros(64, '0');

// String literals are the delicate case: a const char* converts to bool before it converts to
// std::string, so without care "x" would become a boolean.
TEST(AccessLogValueTest, ConstantsKeepTheirKind) {
  EXPECT_EQ(AccessLogValue("x").kind(), AccessLogValue::Kind::string);
  EXPECT_EQ(AccessLogValue(std::string("x")).kind(), AccessLogValue::Kind::string);
  EXPECT_EQ(AccessLogValue(std::string_view("x")).kind(), AccessLogValue::Kind::string);
  EXPECT_EQ(AccessLogValue(7).kind(), AccessLogValue::Kind::integer);
  EXPECT_EQ(AccessLogValue(std::uint64_t{7}).kind(), AccessLogValue::Kind::integer);
  EXPECT_EQ(AccessLogValue(true).kind(), AccessLogValue::Kind::boolean);
  AccessLogFields fields{{"a", "text"}, {"b", 1}, {"c", false}};
  EXPECT_EQ(*fields.at("a").asString(), "text");
}

// The display text says yes and no for booleans, while the stored line carries JSON true and
// false.
TEST(AccessLogValueTest, DisplayTextAndEquality) {
  EXPECT_EQ(AccessLogValue("héllo").text(), "héllo");
  EXPECT_EQ(AccessLogValue(-42).text(), "-42");
  EXPECT_EQ(AccessLogValue(true).text(), "yes");
  EXPECT_EQ(AccessLogValue(false).text(), "no");
  EXPECT_EQ(AccessLogValue(1), AccessLogValue(std::int64_t{1}));
  // Kind is part of equality, so 1, true and "1" are three different values.
  EXPECT_NE(AccessLogValue(1), AccessLogValue(true));
  EXPECT_NE(AccessLogValue("1"), AccessLogValue(1));
  // An unsigned value beyond the signed range is clamped to INT64_MAX rather than wrapping round
  // to -1.
  EXPECT_EQ(AccessLogValue(UINT64_MAX), AccessLogValue(INT64_MAX));
}

TEST(AccessLogRecordTest, ExampleLineAndItsHash) {
  AccessLogRecord record(1, "2025-03-14T09:26:53.589Z", "setting.changed",
                         {{"value", "on"}, {"name", "lockOnEnd"}, {"by", "local-user"}}, zeros);
  const std::string expected =
      R"({"seq":1,"time":"2025-03-14T09:26:53.589Z","event":"setting.changed","by":"local-user",)"
      R"("name":"lockOnEnd","value":"on","prev":")" + zeros + R"("})";
  EXPECT_EQ(record.line(), expected);
  // SHA-256 of the line as computed by Python's hashlib.
  EXPECT_EQ(record.hash(), "7f0c5f557bca277f0965b601b9b55f13bfd7ce264451605cb998586cd5f9b1ec");
  // The hash covers the line without a line feed, so text read from a file has to lose its line
  // end before it is hashed.
  EXPECT_EQ(AccessLogRecord::hashOf(expected), record.hash());
  EXPECT_EQ(AccessLogRecord::fromLine(expected), record);
}

TEST(AccessLogRecordTest, RecordWithoutFields) {
  AccessLogRecord record(5, "2025-01-01T00:00:00.000Z", "host.stop", {}, zeros);
  EXPECT_EQ(record.line(), R"({"seq":5,"time":"2025-01-01T00:00:00.000Z","event":"host.stop",)"
                           R"("prev":")" + zeros + R"("})");
  EXPECT_EQ(AccessLogRecord::fromLine(record.line()), record);
}

TEST(AccessLogRecordTest, FieldsRenderInByteOrderOfTheirNames) {
  struct Case {
    const char* meaning;
    std::vector<std::string> names;
    std::string expectedOrder;
  };
  const std::vector<Case> cases = {
      {"alphabetical", {"value", "by", "name"}, R"("by":0,"name":0,"value":0)"},
      {"a prefix comes first", {"keyId", "key"}, R"("key":0,"keyId":0)"},
      {"upper case sorts before lower case", {"keyid", "keyId"}, R"("keyId":0,"keyid":0)"},
      {"digits before letters", {"ab", "a1"}, R"("a1":0,"ab":0)"},
  };
  for (const auto& c : cases) {
    AccessLogFields fields;
    for (const auto& name : c.names) fields.emplace(name, 0);
    const AccessLogRecord record(1, "t", "e", fields, "p");
    EXPECT_EQ(record.line(), R"({"seq":1,"time":"t","event":"e",)" + c.expectedOrder +
                                 R"(,"prev":"p"})")
        << c.meaning;
  }
}

TEST(AccessLogRecordTest, EscapingByScalar) {
  struct Case {
    const char* meaning;
    std::string text;
    std::string escaped;
  };
  // Malformed UTF-8 turns into U+FFFD, the bytes ef bf bd. The cut sequence e2 82 is a valid
  // beginning and gives one of them; in ed a0 80 the a0 may not follow ed, so each of the three
  // bytes gives its own.
  const std::vector<Case> cases = {
      {"plain", "abc", R"("abc")"},
      {"empty", "", R"("")"},
      {"line feed", "a\nb", R"("a\u000ab")"},
      {"tab", "\t", R"("\u0009")"},
      {"carriage return", "\r", R"("\u000d")"},
      {"nul", std::string("\0", 1), R"("\u0000")"},
      {"unit separator", "\x1f", R"("\u001f")"},
      {"delete", "\x7f", R"("\u007f")"},
      {"next line U+0085", "\xc2\x85", R"("\u0085")"},
      {"U+009F", "\xc2\x9f", R"("\u009f")"},
      {"U+00A0 stays", "\xc2\xa0", "\"\xc2\xa0\""},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"paragraph separator", "\xe2\x80\xa9", R"("\u2029")"},
      {"quote", "say \"hi\"", R"("say \"hi\"")"},
      {"backslash", "a\\b", R"("a\\b")"},
      {"slash stays", "a/b", R"("a/b")"},
      {"emoji stays", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"stray continuation byte", "a\x80z", "\"a\xef\xbf\xbdz\""},
      {"encoded surrogate", "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"overlong slash", "\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"cut sequence", "\xe2\x82", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AccessLogRecord::escape(c.text), c.escaped) << c.meaning;
  }
}

TEST(AccessLogRecordTest, TextValuesStayOnOneLineAndReadBack) {
  const std::vector<std::string> texts = {
      "line\nfeed", "tab\there", "next\xc2\x85line", "para\xe2\x80\xa9graph", "quote\"",
      "back\\slash", "emoji \xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb", "日本語", "\r\n",
      std::string("nul\0inside", 10)};
  for (const auto& text : texts) {
    const AccessLogRecord record(3, "2025-03-14T09:26:53.589Z", "file.transfer",
                                 {{"name", text}}, zeros);
    const std::string line = record.line();
    // A raw line end inside a value would split the record into two lines that no longer read.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_EQ(AccessLogRecord::fromLine(line), record) << line;
  }
}

TEST(AccessLogRecordTest, TextThatIsNotUtf8IsWrittenReadably) {
  // The bad byte is lost on writing, so this record does not equal what is read back. Its hash
  // still fits the line, because it is taken over the text with the replacement.
  const AccessLogRecord record(1, "t", "e", {{"name", "bad\xff"}}, zeros);
  const auto back = AccessLogRecord::fromLine(record.line());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->fields.at("name").asString(), "bad\xef\xbf\xbd");
}

// A valid name starts with a lower-case ASCII letter and goes on with ASCII letters and digits.
// The four fixed keys are refused only as whole names: seq fails, seq2 passes.
TEST(AccessLogRecordTest, FieldNameRule) {
  struct Case {
    const char* name;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"sha256", true}, {"keyId", true},    {"lost", true},    {"a", true},   {"ok", true},
      {"Device", false}, {"key_id", false}, {"2fa", false},    {"x-y", false}, {"seq", false},
      {"time", false},  {"event", false},   {"prev", false},   {"", false},   {"naïve", false},
      {"a b", false},   {"seq2", true},     {"previous", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AccessLogRecord::isValidFieldName(c.name), c.valid) << c.name;
  }
}

TEST(AccessLogRecordTest, ConstructorKeepsOnlyValidFieldNames) {
  // Invalid names are dropped without an error. If seq were kept, the line would have a second seq
  // member and the reader would refuse it.
  const AccessLogRecord record(1, "t", "e",
                               {{"Name", "a"}, {"key_id", "b"}, {"seq", 9}, {"ok", true}}, zeros);
  EXPECT_EQ(record.fields, (AccessLogFields{{"ok", true}}));
  EXPECT_EQ(record.line(), R"({"seq":1,"time":"t","event":"e","ok":true,"prev":")" + zeros +
                               R"("})");
}

TEST(AccessLogRecordTest, FieldsFilledDirectlyStillGiveAReadableLine) {
  AccessLogRecord record(1, "t", "e", {}, zeros);
  // Direct changes to fields pass by the constructor's filter, so line() has to leave out invalid
  // names itself. The line then reads back with fewer fields than the record holds.
  record.fields.emplace("bad\nname", 1);
  record.fields.emplace("good", 2);
  const auto back = AccessLogRecord::fromLine(record.line());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->fields, (AccessLogFields{{"good", 2}}));
}

// If another spelling were accepted, rendering the record again would give other bytes and so
// another hash.
TEST(AccessLogRecordTest, ReaderAcceptsOnlyCanonicalLines) {
  const std::string p = R"("prev":")" + zeros + R"(")";
  struct Case {
    const char* meaning;
    std::string line;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"canonical", R"({"seq":1,"time":"t","event":"e","a":1,)" + p + "}", true},
      {"negative integer", R"({"seq":1,"time":"t","event":"e","a":-7,)" + p + "}", true},
      {"integer minimum",
       R"({"seq":1,"time":"t","event":"e","a":-9223372036854775808,)" + p + "}", true},
      {"largest seq", R"({"seq":9223372036854775807,"time":"t","event":"e",)" + p + "}", true},
      {"boolean and text", R"({"seq":2,"time":"t","event":"e","a":false,"b":"x",)" + p + "}",
       true},
      {"space after colon", R"({"seq":1,"time":"t","event":"e","a": 1,)" + p + "}", false},
      {"space after comma", R"({"seq":1, "time":"t","event":"e",)" + p + "}", false},
      {"seq zero", R"({"seq":0,"time":"t","event":"e",)" + p + "}", false},
      {"seq negative", R"({"seq":-1,"time":"t","event":"e",)" + p + "}", false},
      {"seq as text", R"({"seq":"1","time":"t","event":"e",)" + p + "}", false},
      {"seq not first", R"({"time":"t","seq":1,"event":"e",)" + p + "}", false},
      {"prev not last", R"({"seq":1,"time":"t","event":"e",)" + p + R"(,"a":1})", false},
      {"duplicated field", R"({"seq":1,"time":"t","event":"e","a":1,"a":1,)" + p + "}", false},
      {"field before event", R"({"seq":1,"time":"t","a":1,"event":"e",)" + p + "}", false},
      {"fields out of order", R"({"seq":1,"time":"t","event":"e","b":1,"a":1,)" + p + "}",
       false},
      {"escape of a plain letter", R"({"seq":1,"time":"t","event":"\u0041",)" + p + "}", false},
      {"upper-case escape", R"({"seq":1,"time":"\u000A","event":"e",)" + p + "}", false},
      {"short escape", R"({"seq":1,"time":"\n","event":"e",)" + p + "}", false},
      {"escaped slash", R"({"seq":1,"time":"\/","event":"e",)" + p + "}", false},
      {"raw tab in text", "{\"seq\":1,\"time\":\"\t\",\"event\":\"e\"," + p + "}", false},
      {"escaped surrogate", R"({"seq":1,"time":"\ud83d\ude00","event":"e",)" + p + "}", false},
      {"cut escape", R"({"seq":1,"time":"\u00)", false},
      {"trailing line end", R"({"seq":1,"time":"t","event":"e",)" + p + "}\n", false},
      {"trailing byte", R"({"seq":1,"time":"t","event":"e",)" + p + "} ", false},
      {"leading zero", R"({"seq":1,"time":"t","event":"e","a":007,)" + p + "}", false},
      {"plus sign", R"({"seq":1,"time":"t","event":"e","a":+7,)" + p + "}", false},
      {"minus zero", R"({"seq":1,"time":"t","event":"e","a":-0,)" + p + "}", false},
      {"integer too large", R"({"seq":1,"time":"t","event":"e","a":9223372036854775808,)" + p +
                                "}", false},
      {"fraction", R"({"seq":1,"time":"t","event":"e","a":1.0,)" + p + "}", false},
      {"exponent", R"({"seq":1,"time":"t","event":"e","a":1e3,)" + p + "}", false},
      {"null value", R"({"seq":1,"time":"t","event":"e","a":null,)" + p + "}", false},
      {"nested object", R"({"seq":1,"time":"t","event":"e","a":{},)" + p + "}", false},
      {"reserved key as field", R"({"seq":1,"time":"t","event":"e","time":"t",)" + p + "}",
       false},
      {"invalid field name", R"({"seq":1,"time":"t","event":"e","Dev":1,)" + p + "}", false},
      {"three members", R"({"seq":1,"time":"t",)" + p + "}", false},
      {"prev as integer", R"({"seq":1,"time":"t","event":"e","prev":1})", false},
      {"missing closing quote", R"({"seq":1,"time":"t,"event":"e",)" + p + "}", false},
      {"invalid UTF-8", "{\"seq\":1,\"time\":\"\xff\",\"event\":\"e\"," + p + "}", false},
      {"empty line", "", false},
      {"empty object", "{}", false},
      {"trailing comma", R"({"seq":1,"time":"t","event":"e",)" + p + ",}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AccessLogRecord::fromLine(c.line).has_value(), c.accepted) << c.meaning;
  }
}

TEST(AccessLogRecordTest, TimeText) {
  struct Case {
    // Negative counts have to round towards the past: -1 is the last millisecond of 1969.
    // 951782400000 falls on 29 February 2000, a leap day because 2000 divides by 400.
    std::int64_t milliseconds;
    const char* text;
  };
  // Expected texts from Python's datetime, except the year padding for year 1.
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1741944413589, "2025-03-14T09:26:53.589Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {1709251199999, "2024-02-29T23:59:59.999Z"},
      {4102444799999, "2099-12-31T23:59:59.999Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {-31536000000, "1969-01-01T00:00:00.000Z"},
      {-62135596800000, "0001-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AccessLogRecord::timestamp(c.milliseconds), c.text) << c.milliseconds;
  }
}

TEST(AccessLogRecordTest, ClockReadingsRoundDownToTheMillisecond) {
  using std::chrono::system_clock;
  using namespace std::chrono_literals;
  // Truncation towards zero would turn -1 microsecond into 0 ms and give 1970, and rounding to
  // nearest would turn 1999 into 2 ms. Rounding down gives -1 and 1.
  EXPECT_EQ(AccessLogRecord::timestamp(system_clock::time_point(-1us)),
            "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(AccessLogRecord::timestamp(system_clock::time_point(1999us)),
            "1970-01-01T00:00:00.001Z");
  EXPECT_EQ(AccessLogRecord::timestamp(system_clock::time_point(1741944413589999us)),
            "2025-03-14T09:26:53.589Z");
}

TEST(AccessLogRecordTest, ExtremeMillisecondCountsFormatWithoutFault) {
  // These counts lie about 292 million years from 1970, where signed arithmetic easily overflows.
  // No exact text is expected, only one that ends in Z and stays on one line.
  for (const std::int64_t ms : {INT64_MIN, INT64_MAX, INT64_MIN + 1}) {
    const std::string text = AccessLogRecord::timestamp(ms);
    EXPECT_EQ(text.back(), 'Z');
    EXPECT_EQ(text.find('\n'), std::string::npos);
  }
}

// Random records with hostile texts: render, read back, render again.
TEST(AccessLogRecordTest, AnyRecordRoundTrips) {
  // The fixed seed, with plain % instead of library distributions, gives the same number sequence
  // in each run, so a failing round comes back.
  std::mt19937_64 random(20250314);
  const std::vector<std::string> pieces = {
      "a", "Z", "0", " ", "\"", "\\", "\n", "\t", "\x7f", "\xc2\x85", "\xc2\xa0", "\xe2\x80\xa8",
      "\xe2\x80\xa9", "\xf0\x9f\x98\x80", "é", "/", "{", "}", ":", ",", std::string("\0", 1)};
  const std::vector<std::string> names = {"a", "by", "name", "keyId", "key", "z9", "lost", "qA"};
  // Joins 0 to 11 whole pieces. Each piece is valid UTF-8, so nothing is replaced on writing and
  // the record can compare equal after reading.
  const auto text = [&] {
    std::string out;
    const int length = static_cast<int>(random() % 12);
    for (int i = 0; i < length; ++i) out += pieces[random() % pieces.size()];
    return out;
  };
  for (int round = 0; round < 500; ++round) {
    AccessLogFields fields;
    const int count = static_cast<int>(random() % 6);
    for (int i = 0; i < count; ++i) {
      // A name may be drawn twice; the later value then wins and the record has fewer fields than
      // count.
      const auto& name = names[random() % names.size()];
      switch (random() % 3) {
        case 0: fields.insert_or_assign(name, text()); break;
        case 1: fields.insert_or_assign(name, static_cast<std::int64_t>(random())); break;
        default: fields.insert_or_assign(name, random() % 2 == 0); break;
      }
    }
    // 1 + r % INT64_MAX stays within 1 to INT64_MAX, the range of seq that the reader accepts.
    const AccessLogRecord record(1 + random() % INT64_MAX, text(), text(), fields, text());
    const std::string line = record.line();
    const auto back = AccessLogRecord::fromLine(line);
    ASSERT_TRUE(back) << line;
    EXPECT_EQ(*back, record);
    EXPECT_EQ(back->line(), line);
    EXPECT_EQ(back->hash(), record.hash());
  }
}

// A second writer in Python renders random records; both must give the same bytes and hash.
TEST(AccessLogRecordTest, MatchesTheIndependentWriter) {
  // The argument 300 is the number of records asked for and has to match the count checked at the
  // end.
  const std::string command =
      std::string("python3 ") + QS_TEST_TOOLS + "/access_log_line_oracle.py 300 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[65536];
  for (std::size_t count; (count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    output.append(buffer, count);
  }
  // A shell that does not find python3 exits with a non-zero status, which skips the test instead
  // of failing it.
  if (::pclose(pipe) != 0 || output.empty()) GTEST_SKIP() << "python3 is not available";

  int compared = 0;
  for (std::size_t start = 0; start < output.size();) {
    // Without a final line feed end is npos: substr() then stops at the end of the output, and
    // setting start to its size ends the loop.
    const std::size_t end = output.find('\n', start);
    const auto json = parseJson(std::string_view(output).substr(start, end - start));
    start = end == std::string::npos ? output.size() : end + 1;
    ASSERT_TRUE(json);
    AccessLogFields fields;
    // Each field is a triple of name, kind letter and value. A kind other than these three would
    // add no field and show up as a differing line.
    for (const auto& field : (*json)["fields"]) {
      const std::string name = field[0].get<std::string>();
      const std::string kind = field[1].get<std::string>();
      if (kind == "s") fields.emplace(name, field[2].get<std::string>());
      if (kind == "i") fields.emplace(name, field[2].get<std::int64_t>());
      if (kind == "b") fields.emplace(name, field[2].get<bool>());
    }
    const AccessLogRecord record((*json)["seq"].get<std::uint64_t>(),
                                 (*json)["time"].get<std::string>(),
                                 (*json)["event"].get<std::string>(), fields,
                                 (*json)["prev"].get<std::string>());
    const std::string expected = (*json)["line"].get<std::string>();
    ASSERT_EQ(record.line(), expected);
    EXPECT_EQ(record.hash(), (*json)["hash"].get<std::string>());
    EXPECT_EQ(AccessLogRecord::fromLine(expected), record);
    ++compared;
  }
  // Catches output that stops early, where each line present would still match.
  EXPECT_EQ(compared, 300);
}

}  // namespace
}  // namespace qs

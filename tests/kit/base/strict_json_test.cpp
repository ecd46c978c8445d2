/*
 * Checks strict JSON from text to typed fields and back. parseJson builds a whole document,
 * parseJsonSelected keeps only the parts a JsonSelection names while still checking the rest, and
 * JsonObjectReader reads typed members and records the first failure with its path. dumpJson
 * writes a value as text or returns nothing. Many tables run through both parsers, or through the
 * readV helper, so that one row pins the value as well as the error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kit/base/strict_json.h"

namespace qs {
namespace {

using ValueType = Json::value_t;

// Keeps the elements of a top-level array and its member "a" (which the tables below use), with
// whatever containers they hold kept empty.
JsonSelection keepFirstLevel() { return JsonSelection().elements({}).member("a", JsonSelection().elements({})); }

// parseJson and the selective reader keeping the first level, which must agree on these texts.
std::vector<std::optional<Json>> readBothWays(std::string_view text) {
  // Stays empty when the selective reader refuses, so a refusal compares equal to the std::nullopt
  // that parseJson returns.
  std::optional<Json> selected;
  if (auto r = parseJsonSelected(text, keepFirstLevel())) selected = r.value();
  return {parseJson(text), selected};
}

TEST(ParseJson, RefusesWhatIsNotOneValidText) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Rows containing a nul byte give their length explicitly; without it the string would end at
  // the nul and the bytes after it would go untested.
  const Case cases[] = {
      {"empty", ""},
      {"white space only", " \n"},
      {"trailing comma in object", R"({"a":1,})"},
      {"trailing comma in array", "[1,]"},
      {"two values", "{} {}"},
      {"trailing garbage", R"({"a":1}x)"},
      {"comment", "{/*x*/}"},
      {"single quotes", "{'a':1}"},
      {"bare key", "{a:1}"},
      {"NaN literal", "[NaN]"},
      {"Infinity literal", "[Infinity]"},
      {"leading zero", "[01]"},
      {"leading plus", "[+1]"},
      {"bare fraction", "[.5]"},
      {"number overflowing a double", "[1e400]"},
      {"unterminated string", R"(["abc)"},
      {"raw control character in string", "[\"a\tb\"]"},
      {"invalid UTF-8 in string", "[\"\xC3\x28\"]"},
      {"overlong UTF-8 in string", "[\"\xC0\xAF\"]"},
      {"surrogate in UTF-8", "[\"\xED\xA0\x80\"]"},
      {"lone high surrogate escape", R"(["\ud800"])"},
      {"lone low surrogate escape", R"(["\udc00"])"},
      {"bad escape", R"(["\x41"])"},
      {"byte outside any token", "[1]\xFF"},
      {"nul byte after value", std::string("{}\0", 3)},
      {"garbage after a nul byte", std::string("{}\0garbage", 10)},
      {"nul byte inside a string", std::string("[\"a\0\"]", 6)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseJson(c.text), std::nullopt) << c.name;
    // The selective reader refuses the same texts, whether it keeps their values or only checks them
    // (a number beyond a double is refused only where it is kept; see the skipping test below).
    EXPECT_FALSE(parseJsonSelected(c.text, keepFirstLevel())) << c.name;
    if (c.text != "[1e400]") {
      EXPECT_FALSE(parseJsonSelected(c.text, JsonSelection())) << c.name;
    }
  }
}

TEST(ParseJson, AcceptsStandardForms) {
  struct Case {
    std::string text;
    std::optional<Json> expected;
  };
  // The escape row decodes to 13 bytes: eleven single-byte characters, one of them a nul, and two
  // bytes for U+00E9. Json equality compares numbers across their stored types, so this table does
  // not pin the storage type; StoresEveryWholeNumberExactlyAsAnInteger does that.
  const Case cases[] = {
      {" {\"a\" : [1, true, null, \"x\"]}\r\n", Json::parse(R"({"a":[1,true,null,"x"]})")},
      {R"("\ud83d\ude00")", Json("\xF0\x9F\x98\x80")},
      {R"("a\/b\u0000\"\\\b\f\n\r\t\u00E9")", Json(std::string("a/b\0\"\\\b\f\n\r\t\xC3\xA9", 13))},
      {"[\"caf\xC3\xA9 \xF0\x9F\x98\x80\"]", Json::array({"caf\xC3\xA9 \xF0\x9F\x98\x80"})},
      {"7", Json(7u)},
      {"[false,-1.5e3,{}]", Json::array({false, std::int64_t{-1500}, Json::object()})},
      // A leading byte order mark may be ignored by a reader; only at the very start.
      {"\xEF\xBB\xBF{}", Json::object()},
      {" \xEF\xBB\xBF{}", std::nullopt},
      // The last of a duplicate key wins.
      {R"({"a":1,"a":2})", Json::parse(R"({"a":2})")},
  };
  for (const auto& c : cases) {
    for (const auto& read : readBothWays(c.text)) EXPECT_EQ(read, c.expected) << c.text;
  }
}

// Gives depth opening brackets and as many closing ones, so nestedArrays(3) is "[[[]]]" and has
// exactly three levels.
std::string nestedArrays(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

TEST(ParseJson, RefusesNestingPastTheLimit) {
  EXPECT_TRUE(parseJson(nestedArrays(jsonDefaultMaxDepth)).has_value());
  EXPECT_FALSE(parseJson(nestedArrays(jsonDefaultMaxDepth + 1)).has_value());
  EXPECT_TRUE(parseJson(nestedArrays(3), 3).has_value());
  EXPECT_FALSE(parseJson(nestedArrays(4), 3).has_value());
  // Objects and arrays both count as levels: the outer object, "a", "b" and the inner {} make
  // four. With the scalar 1 in place of {} there are three, because scalars add no level.
  EXPECT_FALSE(parseJson(R"({"a":{"b":[{}]}})", 3).has_value());
  EXPECT_TRUE(parseJson(R"({"a":{"b":[1]}})", 3).has_value());
  // Far too deep for a recursive parser or a recursive destructor: refused without harm.
  EXPECT_FALSE(parseJson(std::string(1'000'000, '[')).has_value());
  // A caller that allows deep documents still gets one built (and freed) without recursion.
  EXPECT_TRUE(parseJson(nestedArrays(100'000), 100'000).has_value());
}

TEST(ParseJsonSelected, RefusesNestingPastTheLimitAlsoWhereNothingIsKept) {
  // Returns the parse error, or an empty optional when the text was accepted, so std::nullopt
  // below means success.
  const auto depthOf = [](int depth, int limit) {
    auto r = parseJsonSelected(nestedArrays(depth), JsonSelection(), {.maxDepth = limit});
    return r ? std::optional<JsonParseError>() : r.failure();
  };
  EXPECT_EQ(depthOf(jsonDefaultMaxDepth, jsonDefaultMaxDepth), std::nullopt);
  EXPECT_EQ(depthOf(jsonDefaultMaxDepth + 1, jsonDefaultMaxDepth), JsonParseError::tooDeep);
  EXPECT_EQ(depthOf(4, 3), JsonParseError::tooDeep);
  // The array under "b" is not kept, yet its levels still count, so the inner {} at level four
  // breaks the limit of three.
  auto kept = parseJsonSelected(R"({"a":{"b":[{}]}})", JsonSelection().member("a", {}), {.maxDepth = 3});
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.failure(), JsonParseError::tooDeep);
  // The brackets are never closed, but the depth limit is reached long before the end of the text,
  // so the error is tooDeep and not invalid.
  EXPECT_EQ(parseJsonSelected(std::string(1'000'000, '['), JsonSelection()).failure(), JsonParseError::tooDeep);
  EXPECT_EQ(depthOf(100'000, 100'000), std::nullopt);
}

// How a number's text is stored: as an exact integer whenever it denotes one that fits 64 bits.
TEST(ParseJson, StoresEveryWholeNumberExactlyAsAnInteger) {
  constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
  constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* text;
    std::variant<std::uint64_t, std::int64_t, double> expected;
  };
  // The variant alternative names the expected storage type as well as the value. The type follows
  // the number's exact meaning and not its spelling: 1000000000000000000000e-2 has more digits
  // than 64 bits can hold but denotes 10^19, which fits. In the other direction,
  // 1.0000000000000000001 rounds to 1.0 and still stays a double, because the text is not whole. A
  // minus sign gives the signed type even for -0.
  const Case cases[] = {
      {"2", std::uint64_t{2}},
      {"2.0", std::uint64_t{2}},
      {"2e0", std::uint64_t{2}},
      {"2E+0", std::uint64_t{2}},
      {"20e-1", std::uint64_t{2}},
      {"0.2e1", std::uint64_t{2}},
      {"200.000e-2", std::uint64_t{2}},
      {"0", std::uint64_t{0}},
      {"0.0e5", std::uint64_t{0}},
      {"-0", std::int64_t{0}},
      {"-0.0", std::int64_t{0}},
      {"-3.00", std::int64_t{-3}},
      {"1e19", std::uint64_t{10'000'000'000'000'000'000u}},
      {"18446744073709551615", u64max},
      {"18446744073709551615.000", u64max},
      {"1.8446744073709551615e19", u64max},
      {"-9223372036854775808", i64min},
      {"-9223372036854775808.0", i64min},
      {"-92233720368547758.08e2", i64min},
      {"1000000000000000000000e-2", std::uint64_t{10'000'000'000'000'000'000u}},
      // Not whole, or beyond 64 bits: a double.
      {"2.5", 2.5},
      {"18446744073709551616", 18446744073709551616.0},
      {"1e20", 1e20},
      {"-9223372036854775809", -9223372036854775809.0},
      {"9007199254740993.5", 9007199254740993.5},
      {"1.0000000000000000001", 1.0},
      {"1e-400", 0.0},
      {"1e-9999999999999999999999", 0.0},
  };
  // The brackets make the number an element of a top-level array, which keepFirstLevel keeps.
  for (const auto& c : cases) for (const auto& parsed : readBothWays(std::string("[") + c.text + "]")) {
    ASSERT_TRUE(parsed) << c.text;
    const Json& v = (*parsed)[0];
    // The type is asserted before the value is read, since get converts between number types and
    // would hide a wrong one.
    if (auto* u = std::get_if<std::uint64_t>(&c.expected)) {
      ASSERT_EQ(v.type(), ValueType::number_unsigned) << c.text;
      EXPECT_EQ(v.get<std::uint64_t>(), *u) << c.text;
    } else if (auto* s = std::get_if<std::int64_t>(&c.expected)) {
      ASSERT_EQ(v.type(), ValueType::number_integer) << c.text;
      EXPECT_EQ(v.get<std::int64_t>(), *s) << c.text;
    } else {
      ASSERT_EQ(v.type(), ValueType::number_float) << c.text;
      EXPECT_EQ(v.get<double>(), std::get<double>(c.expected)) << c.text;
    }
  }
}

TEST(ParseJsonSelected, KeepsOnlyWhatTheSelectionNames) {
  const std::string text =
      R"({"keep":{"a":1,"b":[1,{"x":2}],"c":{"x":1},"d":"t"},"drop":{"a":1},)"
      R"("list":[{"a":1,"z":[2]},3,[4]],"scalar":{"a":[5]}})";
  // An empty selection {} keeps a member but nothing inside it if it is a container. So "b"
  // becomes [], "c" becomes {}, and "d" and "drop" vanish because they are not named. Inside
  // "list" the selection applies to each element: the scalar 3 stays, while [4] is an array
  // without selected elements and becomes [].
  JsonSelection selection;
  selection.member("keep", JsonSelection().member("a", {}).member("b", {}).member("c", {}))
      .member("list", JsonSelection().elements(JsonSelection().member("a", {}).member("z", {})))
      .member("scalar", {});
  auto read = parseJsonSelected(text, selection);
  ASSERT_TRUE(read);
  // Containers the selection does not look into stay, empty, so a reader still sees their type.
  EXPECT_EQ(read.value(), Json::parse(R"({"keep":{"a":1,"b":[],"c":{}},"list":[{"a":1,"z":[]},3,[]],)"
                                      R"("scalar":{}})"));
  // The last duplicate wins here too, even though it is a container whose contents are not kept:
  // the earlier 1 gives way to an empty array.
  EXPECT_EQ(parseJsonSelected(R"({"a":1,"a":[2]})", JsonSelection().member("a", {})).value(),
            Json::parse(R"({"a":[]})"));
}

TEST(ParseJsonSelected, ValuesNotKeptAreCheckedButNeverConverted) {
  // A 9 followed by 9,999 zeros, far beyond the largest double of about 1.8e308.
  const std::string tenThousandDigits = std::string(1, '9').append(9'999, '0');
  const JsonSelection keepA = JsonSelection().member("a", {});
  for (const std::string& number : {std::string("1e400"), std::string("-1E+400"), tenThousandDigits,
                                    "-" + tenThousandDigits + ".5e-3", std::string("1e99999999999999999999")}) {
    SCOPED_TRACE(number.substr(0, 20));
    // Under "z" the number only has to be well formed; the same text under "a" has to be
    // converted, which fails below.
    auto skipped = parseJsonSelected(R"({"z":[)" + number + R"(],"a":true})", keepA);
    ASSERT_TRUE(skipped);
    EXPECT_EQ(skipped.value(), Json::parse(R"({"a":true})"));
    auto kept = parseJsonSelected(R"({"a":)" + number + "}", keepA);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.failure(), JsonParseError::invalid);
  }
  // A kept whole number of any length that fits a double is stored as one.
  auto longWhole = parseJsonSelected(R"({"a":1)" + std::string(300, '0') + "}", keepA);
  ASSERT_TRUE(longWhole);
  EXPECT_EQ(longWhole.value()["a"].get<double>(), 1e300);
}

TEST(ParseJsonSelected, CountsOnlyKeptValuesAgainstTheBudget) {
  // Kept: the top object, the array and its three numbers.
  const std::string text = R"({"a":[1,2,3],"z":[)" + std::string(1000, '[') + std::string(1000, ']') +
                           R"(,{"y":[1,2,3,4,5,6,7,8,9]}]})";
  // The object, the array and three numbers make five kept values, so a budget of 5 is just enough
  // and 4 is not. The thousand arrays and the nine numbers under "z" cost nothing. They do count
  // as depth, 1002 levels in all, hence the raised maxDepth.
  const JsonSelection keep = JsonSelection().member("a", JsonSelection().elements({}));
  EXPECT_TRUE(parseJsonSelected(text, keep, {.maxDepth = 2000, .maxElements = 5}));
  auto over = parseJsonSelected(text, keep, {.maxDepth = 2000, .maxElements = 4});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.failure(), JsonParseError::tooManyElements);
}

// One value under the key "v", read as T: the value or the error recorded.
template <typename T>
std::variant<T, JsonReadError> readV(const std::string& valueText) {
  auto r = JsonObjectReader::parse("{\"v\":" + valueText + ",\"other\":true}");
  if (!r) ADD_FAILURE() << "unparsable " << valueText;
  auto v = r->value<T>("v");
  // Tests whether a value is present and not what it is, so a bool that was read as false still
  // counts as a success. A success must leave the reader ok, and a failure must be recorded under
  // the path "v".
  if (v) {
    EXPECT_TRUE(r->ok());
    return *v;
  }
  EXPECT_FALSE(r->ok());
  EXPECT_EQ(r->failure()->path, "v");
  return r->failure()->error;
}

template <typename T>
struct ReadCase {
  // JSON text placed unquoted after the key, so a string value carries its own quotes.
  const char* value;
  std::variant<T, JsonReadError> expected;
};

template <typename T>
void expectReads(std::initializer_list<ReadCase<T>> cases) {
  // The variants compare equal only if both hold a value or both hold an error, so a row expecting
  // an error fails when a value comes back.
  for (const auto& c : cases) EXPECT_EQ(readV<T>(c.value), c.expected) << c.value;
}

constexpr auto missing = JsonReadError::missingKey;
constexpr auto wrongType = JsonReadError::wrongType;
constexpr auto outOfRange = JsonReadError::outOfRange;
constexpr auto notWhole = JsonReadError::notWholeNumber;

TEST(JsonObjectReader, Uint16TakesWholeNumbersInRangeInAnyForm) {
  // The checks follow how the parser stored the number. 2e0 is stored as an integer and accepted,
  // while 1e-400 is stored as the double 0.0 and refused as notWhole instead of being read as 0. A
  // null counts as a missing key.
  expectReads<std::uint16_t>({
      {"0", std::uint16_t{0}},
      {"65535", std::uint16_t{65535}},
      {"2.0", std::uint16_t{2}},
      {"2e0", std::uint16_t{2}},
      {"-0", std::uint16_t{0}},
      {"65536", outOfRange},
      {"-1", outOfRange},
      {"2.5", notWhole},
      {"1e-400", notWhole},
      {"true", wrongType},
      {"false", wrongType},
      {"\"2\"", wrongType},
      {"[2]", wrongType},
      {"{}", wrongType},
      {"null", missing},
  });
}

TEST(JsonObjectReader, Uint8KeepsEveryBitAndRefuses256) {
  expectReads<std::uint8_t>({{"255", std::uint8_t{255}}, {"256", outOfRange}, {"0", std::uint8_t{0}}});
}

TEST(JsonObjectReader, Uint32AndUint64AtTheirEdges) {
  expectReads<std::uint32_t>({{"4294967295", std::uint32_t{4294967295u}}, {"4294967296", outOfRange}});
  // 2^64 is a whole number but fits no 64-bit integer, so the parser stores a double and the
  // reader answers notWhole. -1 is stored as an integer and therefore fails on range.
  expectReads<std::uint64_t>({
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"1.8446744073709551615e19", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", notWhole},
      {"-1", outOfRange},
  });
}

TEST(JsonObjectReader, SignedIntegersAtTheirEdges) {
  // 2^63 still fits the unsigned type, so it arrives as an integer and is outOfRange. One below
  // the minimum fits neither type, arrives as a double and is notWhole.
  expectReads<std::int64_t>({
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", outOfRange},
      {"-9223372036854775809", notWhole},
      {"-2.0", std::int64_t{-2}},
  });
  expectReads<std::int32_t>({
      {"2147483647", std::int32_t{2147483647}},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"2147483648", outOfRange},
      {"-2147483649", outOfRange},
  });
}

TEST(JsonObjectReader, RealTakesAnyFiniteNumberButNoBoolean) {
  // Integers are converted to double, and large ones may round: 18446744073709551615 becomes 2^64,
  // as the expected literal does.
  expectReads<double>({
      {"2", 2.0},
      {"-2", -2.0},
      {"2.5", 2.5},
      {"1e-3", 0.001},
      {"18446744073709551615", 18446744073709551615.0},
      {"1e300", 1e300},
      {"true", wrongType},
      {"\"1.5\"", wrongType},
      {"null", missing},
  });
}

TEST(JsonObjectReader, BooleanIsNeverANumber) {
  expectReads<bool>({{"true", true}, {"false", false}, {"1", wrongType}, {"0", wrongType}, {"\"true\"", wrongType}});
}

TEST(JsonObjectReader, TextAndBytes) {
  expectReads<std::string>({{"\"\"", std::string()}, {"\"a\\u00e9\"", std::string("a\xC3\xA9")}, {"1", wrongType}});
  // JSON escapes are resolved before base64 is decoded. The text +\/8= becomes +/8= and gives 0xFB
  // 0xFF, while \n becomes a real line break, which base64 refuses.
  expectReads<Bytes>({
      {"\"Zm9v\"", Bytes{'f', 'o', 'o'}},
      {"\"\"", Bytes{}},
      {"\"Zm9\"", JsonReadError::badBase64},
      {"\"Zh==\"", JsonReadError::badBase64},
      {"\"Zm9v\\n\"", JsonReadError::badBase64},
      {"\"+\\/8=\"", Bytes{0xFB, 0xFF}},
      {"1", wrongType},
      {"[]", wrongType},
  });
}

TEST(JsonObjectReader, MissingKeyFailsAndKeyCaseCounts) {
  auto r = JsonObjectReader::parse(R"({"Code":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->uint16("code"), std::nullopt);
  ASSERT_TRUE(r->failure());
  EXPECT_EQ(r->failure()->path, "code");
  EXPECT_EQ(r->failure()->error, JsonReadError::missingKey);
}

TEST(JsonObjectReader, OptionalKeysReadMissingAndNullAsAbsentButStillCheckTheType) {
  auto r = JsonObjectReader::parse(R"({"suite":null,"needsPairing":true,"kemKey":7})");
  ASSERT_TRUE(r);
  // Null and absent keys both read as empty without recording a failure, so ok() still holds after
  // these reads. A present value of the wrong type also reads as empty, and only ok() and
  // failure() tell the two apart.
  EXPECT_EQ(r->optionalText("suite"), std::nullopt);
  EXPECT_EQ(r->optionalText("absent"), std::nullopt);
  EXPECT_EQ(r->listIfPresent<std::string>("suites"), std::nullopt);
  EXPECT_EQ(r->optionalBoolean("needsPairing"), true);
  EXPECT_TRUE(r->ok());
  EXPECT_EQ(r->optionalBytes("kemKey"), std::nullopt);
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->failure()->text(), "kemKey: wrongType");
}

TEST(JsonObjectReader, ReadsEveryFieldThenReportsTheFirstFailureWithItsPath) {
  auto r = JsonObjectReader::parse(
      R"({"start":{"_0":{"width":"wide","height":-1}},"list":[{"id":"a"},{"id":"b"},{"name":"c"}]})");
  ASSERT_TRUE(r);
  auto start = r->object("start");
  ASSERT_TRUE(start);
  auto request = start->object("_0");
  ASSERT_TRUE(request);
  // Failures in nested readers reach the record that r reports, with the path built from the keys
  // on the way down. The failed height is the second one, so it does not replace the width.
  EXPECT_EQ(request->int64("width"), std::nullopt);
  EXPECT_EQ(request->uint32("height"), std::nullopt);
  EXPECT_FALSE(r->ok());
  EXPECT_EQ(r->failure()->text(), "start._0.width: wrongType");

  auto again = JsonObjectReader::parse(R"({"list":[{"id":"a"},{"id":"b"},{"name":"c"}]})");
  // The third element has no "id". List positions count from zero, so its path is list[2].id.
  auto ids = again->objects("list", [](JsonObjectReader& e) { return e.text("id"); });
  EXPECT_EQ(ids, std::nullopt);
  EXPECT_EQ(again->failure()->text(), "list[2].id: missingKey");
}

TEST(JsonObjectReader, ListsAndArrays) {
  auto r = JsonObjectReader::parse(R"({"words":["a","b"],"mixed":["a",1],"empty":[],"nums":[1,2.0,3e0]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->list<std::string>("words"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->list<std::string>("empty"), std::vector<std::string>{});
  // 2.0 and 3e0 denote whole numbers, so they are accepted as integers.
  EXPECT_EQ(r->list<std::uint32_t>("nums"), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_TRUE(r->ok());
  // Opening an array does not check its elements, so the number at index 1 causes no failure until
  // something reads it as text. The list call further down reads both elements and fails there.
  auto a = r->array("mixed");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 2u);
  EXPECT_EQ(a->at<std::string>(0), "a");
  EXPECT_TRUE(r->ok());
  EXPECT_EQ(r->list<std::string>("mixed"), std::nullopt);
  EXPECT_EQ(r->failure()->text(), "mixed[1]: wrongType");
  EXPECT_EQ(r->list<std::string>("words"), (std::vector<std::string>{"a", "b"}));  // later reads still work
  EXPECT_EQ(r->failure()->text(), "mixed[1]: wrongType");                           // the first failure stays
}

TEST(JsonObjectReader, IndexPastTheEndIsMissing) {
  auto r = JsonObjectReader::parse(R"({"a":[1]})");
  auto a = r->array("a");
  // An index past the end is reported like an absent key and records a failure, so a loop over the
  // elements has to stop at size().
  EXPECT_EQ(a->at<std::uint8_t>(1), std::nullopt);
  EXPECT_EQ(r->failure()->text(), "a[1]: missingKey");
}

enum class Button { left, right, middle };
std::optional<Button> buttonFromRaw(std::uint8_t raw) {
  // 2 is the raw value of middle, the last member. Adding a member to Button means raising this
  // bound, or the new value would be refused.
  if (raw > 2) return std::nullopt;
  return static_cast<Button>(raw);
}

TEST(JsonObjectReader, EnumeratedRefusesARawValueThatNamesNoMember) {
  auto r = JsonObjectReader::parse(R"({"ok":2,"bad":3,"wide":300})");
  EXPECT_EQ(r->enumerated<std::uint8_t>("ok", buttonFromRaw), Button::middle);
  EXPECT_TRUE(r->ok());
  // 300 does not fit the raw type uint8, so it fails on range. The 3 below does fit but is turned
  // down by buttonFromRaw, which gives invalidValue.
  EXPECT_EQ(r->enumerated<std::uint8_t>("wide", buttonFromRaw), std::nullopt);
  EXPECT_EQ(r->failure()->text(), "wide: outOfRange");
  // A fresh reader is needed because r keeps its first failure and would go on reporting "wide".
  auto r2 = JsonObjectReader::parse(R"({"bad":3})");
  EXPECT_EQ(r2->enumerated<std::uint8_t>("bad", buttonFromRaw), std::nullopt);
  EXPECT_EQ(r2->failure()->text(), "bad: invalidValue");
}

TEST(JsonObjectReader, ObjectsMarksARefusedElementInvalid) {
  auto r = JsonObjectReader::parse(R"({"list":[{"n":1},{"n":5}]})");
  auto small = r->objects("list", [](JsonObjectReader& e) -> std::optional<int> {
    auto n = e.uint8("n");
    // For the second element n is read without trouble and then refused for being above 3. The
    // reader has recorded no failure at that point, so objects records invalidValue for the
    // element itself. When a field read has failed, as with the missing id in the earlier test,
    // that more precise failure is reported instead.
    if (!n || *n > 3) return std::nullopt;
    return *n;
  });
  EXPECT_EQ(small, std::nullopt);
  EXPECT_EQ(r->failure()->text(), "list[1]: invalidValue");
}

TEST(JsonObjectReader, KeysAndPresence) {
  auto r = JsonObjectReader::parse(R"({"stop":{},"b":null,"zz":1})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->has("stop"));
  // Presence is about the key alone: has is true for a null value, although the typed reads treat
  // null as missing.
  EXPECT_TRUE(r->has("b"));
  EXPECT_FALSE(r->has("c"));
  // Keys come back in sorted order, not in the order of the text.
  EXPECT_EQ(r->keys(), (std::vector<std::string_view>{"b", "stop", "zz"}));
}

TEST(JsonObjectReader, OnlyObjectsAreReadAsObjects) {
  EXPECT_FALSE(JsonObjectReader::parse("[]"));
  EXPECT_FALSE(JsonObjectReader::parse("null"));
  EXPECT_FALSE(JsonObjectReader::parse("\"{}\""));
  EXPECT_FALSE(JsonObjectReader::parse("{"));
  EXPECT_TRUE(JsonObjectReader::parse("{}"));
  // A braced list of pairs that start with a string becomes a JSON object, here {"a":1}.
  const Json external = {{"a", 1}};
  auto r = JsonObjectReader::over(external);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->uint8("a"), 1);
  EXPECT_FALSE(JsonObjectReader::over(Json::array()));
}

TEST(JsonObjectReader, NestedReadersKeepTheParsedDocumentAlive) {
  // Declared outside the block so that it outlives r. The nested reader has to share ownership of
  // the parsed document, or the read below would touch freed memory.
  std::optional<JsonObjectReader> inner;
  {
    auto r = JsonObjectReader::parse(R"({"a":{"b":"kept"}})");
    inner = r->object("a");
  }
  EXPECT_EQ(inner->text("b"), "kept");
}

TEST(DumpJson, WritesCompactText) {
  // The outer braces form an object and the inner list an array. Keys are written in sorted order,
  // so "a" precedes "b" in the output although it is given second.
  const Json v = {{"b", {1, 2.5, true, nullptr}}, {"a", "x\xC3\xA9/"}};
  EXPECT_EQ(dumpJson(v), R"({"a":"x)" "\xC3\xA9" R"(/","b":[1,2.5,true,null]})");
  // The expected text is pieced together because a raw string literal would keep \xC3 as four
  // characters instead of one byte.
  EXPECT_EQ(dumpJson(v, {.escapeSlash = true}), R"({"a":"x)" "\xC3\xA9" R"(\/","b":[1,2.5,true,null]})");
}

TEST(DumpJson, FailsInsteadOfWritingAStandIn) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Json value;
  };
  // JSON has no spelling for NaN or infinity, and broken UTF-8 cannot be written as valid text.
  // One such value deep inside, or in a key, makes the whole dump fail, so callers must check the
  // result before using it.
  const Case cases[] = {
      {"NaN", Json(nan)},
      {"infinity deep inside", Json{{"a", {{"b", {1, -inf}}}}}},
      {"invalid UTF-8 string", Json("\xC3\x28")},
      {"invalid UTF-8 key", Json{{"\xFF", 1}}},
      {"lone surrogate in UTF-8", Json::array({"\xED\xA0\x80"})},
  };
  for (const auto& c : cases) EXPECT_EQ(dumpJson(c.value), std::nullopt) << c.name;
  Json deep = Json::array();
  // The starting [] is one level and each of the ten rounds wraps another around it, giving
  // eleven. A limit of 10 therefore refuses the value and 11 accepts it.
  for (int i = 0; i < 10; ++i) deep = Json::array({deep});
  EXPECT_EQ(dumpJson(deep, {.maxDepth = 10}), std::nullopt);
  EXPECT_TRUE(dumpJson(deep, {.maxDepth = 11}).has_value());
}

TEST(DumpJson, LargestUnsignedRoundTripsExactly) {
  // The value exceeds the signed 64-bit range, and a double would round it to 2^64, so the exact
  // digits show that it stays unsigned all the way through.
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  auto text = dumpJson(Json{{"ping", {{"_0", big}}}});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"ping":{"_0":18446744073709551615}})");
  auto r = JsonObjectReader::parse(*text);
  EXPECT_EQ(r->object("ping")->uint64("_0"), big);
  // 2^63 + 1 is 9223372036854775809, just above the largest int64. A path through a signed integer
  // would make it negative, and one through a double would lose the final 1.
  const std::uint64_t aboveInt64 = (std::uint64_t{1} << 63) + 1;
  EXPECT_EQ(JsonObjectReader::parse(*dumpJson(Json{{"v", aboveInt64}}))->uint64("v"), aboveInt64);
}

}  // namespace
}  // namespace qs

/*
 * Holds the JSON form of control messages to exact texts and to the rules for reading them. A
 * table of goldens, one or more per case, drives encoding, decoding and case names, and a
 * checked-in variants table lists further texts to accept or reject. Later tests cover the edges:
 * error kind, path and wording, unknown members that are skipped without being stored, the limit
 * on kept elements, and values that cannot be written. Most of them end in comparing whole
 * messages, so equality of ControlMessage carries much of the weight.
 */
#include "kit/wire/control_message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/kit/wire/heap_meter.h"

namespace qs {
namespace {

using M = ControlMessage;
using Kind = M::DecodeError::Kind;

// Reads two digits at a time, so "89" becomes 137. An odd last digit is dropped, and a pair such
// as "zz" makes stoi throw.
Bytes hexBytes(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Thirty-two bytes, the length of a SHA-256 digest. Their Base64 starts with "3q2+7w", and the
// plus sign shows that the standard alphabet is in use, not the URL-safe one.
const Bytes kSha = hexBytes("deadbeef000102030405060708090a0b0c0d0e0f101112131415161718191a1a");
// The eight bytes that open every PNG. In Base64 they need one padding character, which the
// cursorShape golden shows at its end.
const Bytes kPngSignature = hexBytes("89504e470d0a1a0a");

// One pair serves both directions: message must encode to text, byte for byte, and text must
// decode to an equal message.
struct Golden {
  ControlMessage message;
  std::string text;
};

// One message of every case with the exact text this encoder writes (members in key order).
const std::vector<Golden>& goldens() {
  // Built on the first call and then shared by reference. The order of rows does not matter to the
  // tests, which go by the variant index of each message.
  static const std::vector<Golden> table = {
      {M::Start{StreamRequest{2360, 1640, true, 1.25, 60, 24.5, VideoCodec::hevc,
                              DisplayMode::matchedVirtual, true, false}},
       R"({"start":{"_0":{"audio":true,"bitrateMbps":24.5,"codec":"hevc","density":1.25,"displayMode":"matchedVirtual","fps":60,"hiDPI":true,"tenBit":false,"viewportPixelHeight":1640,"viewportPixelWidth":2360}}})"},
      {M::RequestKeyframe{}, R"({"requestKeyframe":{}})"},
      {M::Key{36, true, {KeyModifiers::command, KeyModifiers::shift}},
       R"({"key":{"code":36,"down":true,"modifiers":9}})"},
      {M::Text{"Grüße, 世界 👋🏽"}, R"({"text":{"_0":"Grüße, 世界 👋🏽"}})"},
      {M::MouseButton{MouseButton::right, false, 2},
       R"({"mouseButton":{"button":1,"clickCount":2,"down":false}})"},
      {M::Gesture{MacGesture::missionControl}, R"({"gesture":{"_0":"missionControl"}})"},
      {M::Stats{ClientStats{3600, 3, 17, 0.25}},
       R"({"stats":{"_0":{"chunksRecovered":17,"framesDecoded":3600,"framesLost":3,"lossPercent":0.25}}})"},
      {M::Ping{1234567890123}, R"({"ping":{"_0":1234567890123}})"},
      {M::Stop{}, R"({"stop":{}})"},
      {M::ListWindows{}, R"({"listWindows":{}})"},
      {M::FocusWindow{4242}, R"({"focusWindow":{"_0":4242}})"},
      {M::AssistantRead{77}, R"({"assistantRead":{"_0":77}})"},
      {M::AssistantReply{77, "Please continue."},
       R"({"assistantReply":{"text":"Please continue.","windowID":77}})"},
      {M::Clipboard{"line one\nline two"}, R"({"clipboard":{"_0":"line one\nline two"}})"},
      {M::Started{StreamInfo{2360, 1640, 1180.5, 820.25, 60, VideoCodec::h264,
                             DisplayMode::mirrorMain, 48000, 2}},
       R"({"started":{"_0":{"audioChannels":2,"audioSampleRate":48000,"codec":"h264","displayMode":"mirrorMain","fps":60,"pixelHeight":1640,"pixelWidth":2360,"pointHeight":820.25,"pointWidth":1180.5}}})"},
      {M::CursorShape{kPngSignature, 4.5, 2.25, 32.5, 16.75},
       R"({"cursorShape":{"hotspotX":4.5,"hotspotY":2.25,"png":"iVBORw0KGgo=","pointHeight":16.75,"pointWidth":32.5}})"},
      {M::CursorWarp{0.375, 0.625}, R"({"cursorWarp":{"x":0.375,"y":0.625}})"},
      {M::Pong{1234567890123}, R"({"pong":{"_0":1234567890123}})"},
      {M::HostStatus{true, false}, R"({"hostStatus":{"accessibility":false,"screenRecording":true}})"},
      {M::FrontApp{"com.apple.Terminal", "Terminal"},
       R"({"frontApp":{"bundleID":"com.apple.Terminal","name":"Terminal"}})"},
      {M::TextFocus{true}, R"({"textFocus":{"_0":true}})"},
      {M::HostStats{4.75, 58}, R"({"hostStats":{"capturedFps":58,"encodeMillis":4.75}})"},
      {M::Windows{{MacWindow{101, "Safari", "Start Page", "com.apple.Safari"}, MacWindow{0, "", "", ""}}},
       R"({"windows":{"_0":[{"app":"Safari","bundleID":"com.apple.Safari","id":101,"title":"Start Page"},{"app":"","bundleID":"","id":0,"title":""}]}})"},
      {M::AssistantText{77, "Chat", "user: hello\nassistant: hi"},
       R"({"assistantText":{"text":"user: hello\nassistant: hi","title":"Chat","windowID":77}})"},
      {M::AssistantReplyResult{77, ""}, R"({"assistantReplyResult":{"message":"","windowID":77}})"},
      {M::Error{"Not allowed on this computer: files."},
       R"({"error":{"_0":"Not allowed on this computer: files."}})"},
      {M::HostAddresses{{"192.168.1.20", "10.0.0.2"}},
       R"({"hostAddresses":{"_0":["192.168.1.20","10.0.0.2"]}})"},
      {M::HostInfo{"mac", "de"}, R"({"hostInfo":{"keyboardLayout":"de","os":"mac"}})"},
      {M::KeyboardStyle{"dark"}, R"({"keyboardStyle":{"_0":"dark"}})"},
      {M::Permissions{true, true, false, true},
       R"({"permissions":{"audio":false,"clipboard":true,"control":true,"files":true}})"},
      {M::ClientCaps{{"files", "displays", "clipImage"}},
       R"({"clientCaps":{"_0":["files","displays","clipImage"]}})"},
      {M::FileOffer{7, "report.pdf", 5000000000}, R"({"fileOffer":{"id":7,"name":"report.pdf","size":5000000000}})"},
      {M::FileAccept{7}, R"({"fileAccept":{"id":7}})"},
      {M::FileProgress{7, 32768}, R"({"fileProgress":{"id":7,"received":32768}})"},
      {M::FileEnd{7, kSha}, R"({"fileEnd":{"id":7,"sha256":"3q2+7wABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGho="}})"},
      {M::FileDone{7}, R"({"fileDone":{"id":7}})"},
      {M::FileCancel{7, "too-large"}, R"({"fileCancel":{"id":7,"reason":"too-large"}})"},
      {M::HostMac{{"a4:83:e7:12:34:56"}}, R"({"hostMac":{"_0":["a4:83:e7:12:34:56"]}})"},
      {M::RelayConfig{"relay.example.net:47900", "k3y", true},
       R"({"relayConfig":{"key":"k3y","server":"relay.example.net:47900","tls":true}})"},
      {M::HostCaps{{"displays", "clipImage", "privacyScreen"}},
       R"({"hostCaps":{"_0":["displays","clipImage","privacyScreen"]}})"},
      {M::Displays{{DisplayInfo{"37D8832A-2D66-02CA-B9F7-8F30A301B230", "Built-in Retina Display",
                                3024, 1964, 0, 0, 1512, 982, true},
                    DisplayInfo{"display-2", "LG UltraFine", 3840, 2160, 1512, -200, 1920, 1080, false}},
                   "display-2"},
       R"({"displays":{"list":[{"height":982,"id":"37D8832A-2D66-02CA-B9F7-8F30A301B230","main":true,"name":"Built-in Retina Display","pixelHeight":1964,"pixelWidth":3024,"width":1512,"x":0,"y":0},{"height":1080,"id":"display-2","main":false,"name":"LG UltraFine","pixelHeight":2160,"pixelWidth":3840,"width":1920,"x":1512,"y":-200}],"selected":"display-2"}})"},
      {M::SelectDisplay{"display-2"}, R"({"selectDisplay":{"_0":"display-2"}})"},
      {M::ClipOffer{3, 123456, 640, 480, kSha},
       R"({"clipOffer":{"height":480,"id":3,"sha256":"3q2+7wABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGho=","size":123456,"width":640}})"},
      {M::ClipAccept{3}, R"({"clipAccept":{"id":3}})"},
      {M::ClipProgress{3, 32768}, R"({"clipProgress":{"id":3,"received":32768}})"},
      {M::ClipDone{3}, R"({"clipDone":{"id":3}})"},
      {M::ClipCancel{3, "cancelled"}, R"({"clipCancel":{"id":3,"reason":"cancelled"}})"},
      {M::PrivacyScreen{true}, R"({"privacyScreen":{"_0":true}})"},
      {M::PrivacyState{true, false, "no-accessibility"},
       R"({"privacyState":{"allowed":true,"on":false,"reason":"no-accessibility"}})"},
  };
  return table;
}

TEST(ControlMessageGolden, EveryCaseHasOneGolden) {
  // Collects variant indexes, not names. A set as large as caseCount means each index turned up,
  // so a case added without a golden fails here.
  std::set<std::size_t> cases;
  for (const Golden& g : goldens()) cases.insert(g.message.payload.index());
  EXPECT_EQ(cases.size(), M::caseCount);
}

TEST(ControlMessageGolden, EncodesToTheGoldenText) {
  for (const Golden& g : goldens()) {
    // Names the case in each failure message, as the loop alone would not tell which golden went
    // wrong.
    SCOPED_TRACE(g.message.caseName());
    auto text = g.message.encodedText();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, g.text);
    auto bytes = g.message.encoded();
    ASSERT_TRUE(bytes.has_value());
    // The byte form has to carry the very same text as encodedText, with nothing before or after
    // it.
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), g.text);
    // The sorting of control-stream plaintexts relies on this first byte.
    EXPECT_EQ(bytes->front(), 0x7B);
  }
}

TEST(ControlMessageGolden, DecodesFromTheGoldenText) {
  for (const Golden& g : goldens()) {
    SCOPED_TRACE(g.message.caseName());
    // Filled in by a failed decode and printed by the assertion below, so a broken golden tells
    // where reading stopped.
    M::DecodeError error;
    auto decoded = M::decode(g.text, &error);
    ASSERT_TRUE(decoded.has_value()) << error.codingPath << ": " << error.description;
    EXPECT_TRUE(*decoded == g.message);
    EXPECT_EQ(decoded->caseName(), g.message.caseName());
  }
}

TEST(ControlMessageGolden, CaseNamesFollowTheDeclarationOrder) {
  const std::vector<std::string_view> expected = {
      "start", "requestKeyframe", "key", "text", "mouseButton", "gesture", "stats", "ping", "stop",
      "listWindows", "focusWindow", "assistantRead", "assistantReply", "clipboard", "started",
      "cursorShape", "cursorWarp", "pong", "hostStatus", "frontApp", "textFocus", "hostStats",
      "windows", "assistantText", "assistantReplyResult", "error", "hostAddresses", "hostInfo",
      "keyboardStyle", "permissions", "clientCaps", "fileOffer", "fileAccept", "fileProgress",
      "fileEnd", "fileDone", "fileCancel", "hostMac", "relayConfig", "hostCaps", "displays",
      "selectDisplay", "clipOffer", "clipAccept", "clipProgress", "clipDone", "clipCancel",
      "privacyScreen", "privacyState"};
  // The names are looked up by variant index, so the list needs exactly one entry per case. A case
  // inserted in the middle shifts all later ones: start is 0 and stop is 8.
  ASSERT_EQ(expected.size(), M::caseCount);
  for (const Golden& g : goldens()) {
    EXPECT_EQ(g.message.caseName(), expected[g.message.payload.index()]);
  }
}

// ---- acceptance table made by tests/tools/msg_variants.py ----

struct Variant {
  // Shown in failure messages to tell the rows apart.
  std::string name;
  std::string text;
  bool accept = false;
  // For accepted rows, another text that must decode to the same message. It stays empty for
  // rejected ones.
  std::string equals;
};

// Reads one JSON object per line and passes over blank lines. If the table cannot be opened,
// getline fails at once and the result is empty, which the caller has to check.
std::vector<Variant> loadVariants() {
  std::ifstream in(std::string(QS_TEST_VECTORS) + "/control_message_variants.jsonl");
  std::vector<Variant> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // A malformed line or a missing member throws, which fails the test instead of quietly
    // dropping the row.
    auto j = nlohmann::json::parse(line);
    Variant v;
    v.name = j.at("name").get<std::string>();
    v.text = j.at("text").get<std::string>();
    v.accept = j.at("accept").get<bool>();
    if (v.accept) v.equals = j.at("equals").get<std::string>();
    out.push_back(std::move(v));
  }
  return out;
}

TEST(ControlMessageVariants, DecoderAcceptsAndRejectsExactlyAsTheRulesSay) {
  const auto variants = loadVariants();
  // Without this, an unreadable table would leave the loop with nothing to do and the test would
  // pass.
  ASSERT_FALSE(variants.empty());
  for (const Variant& v : variants) {
    M::DecodeError error;
    auto decoded = M::decode(v.text, &error);
    // A rejected row ends here, because there is no message to compare and no equals text to read.
    if (!v.accept) {
      EXPECT_FALSE(decoded.has_value()) << "accepted: " << v.name;
      continue;
    }
    ASSERT_TRUE(decoded.has_value())
        << "rejected: " << v.name << " (" << error.codingPath << ": " << error.description << ")";
    // Both texts are decoded and compared as messages, since they may differ in member order or
    // number spelling and still mean the same.
    auto expected = M::decode(v.equals);
    ASSERT_TRUE(expected.has_value()) << "expected form does not decode: " << v.name;
    EXPECT_TRUE(*decoded == *expected) << "different value: " << v.name;
    // Whatever form was read, the message writes itself back in a form that reads the same.
    auto again = decoded->encoded();
    ASSERT_TRUE(again.has_value()) << v.name;
    // Compares two optionals. As decoded is known to hold a message, a failed second reading
    // counts as unequal.
    EXPECT_TRUE(M::decode(ByteView(*again)) == decoded) << v.name;
  }
}

TEST(ControlMessageVariants, CheckedInFileIsWhatTheGeneratorMakes) {
  // The generator checks the same table that loadVariants reads, so editing the table by hand
  // without the generator is noticed.
  const std::string command = "python3 " + std::string(QS_TEST_TOOLS) + "/msg_variants.py --check " +
                              std::string(QS_TEST_VECTORS) + "/control_message_variants.jsonl";
  // A machine without a working python3 skips the comparison; the check of the rows themselves
  // does not depend on it.
  if (std::system("python3 -c 'import json' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  EXPECT_EQ(std::system(command.c_str()), 0) << "regenerate with tests/tools/msg_variants.py --out";
}

// ---- edge cases ----

TEST(ControlMessageDecode, LargestPingNumberSurvivesAndPongCarriesIt) {
  // 2^64 - 1 needs all 64 bits. A double keeps 53 and would round it to 2^64, so this value fails
  // if the number ever passes through one.
  const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  auto ping = M::decode(std::string_view(R"({"ping":{"_0":18446744073709551615}})"));
  ASSERT_TRUE(ping.has_value());
  // as gives a null pointer when the message holds another case, so this must be settled before
  // the value is read.
  ASSERT_NE(ping->as<M::Ping>(), nullptr);
  EXPECT_EQ(ping->as<M::Ping>()->value, largest);
  ControlMessage pong = M::Pong{ping->as<M::Ping>()->value};
  EXPECT_EQ(pong.encodedText(), std::string(R"({"pong":{"_0":18446744073709551615}})"));
}

TEST(ControlMessageDecode, ModifierByteKeepsBitsThatNameNoMember) {
  // 255 sets all eight bits, while command and shift together make just 9. The byte is kept as it
  // came and written back whole, so unknown modifiers are not lost on the way.
  auto m = M::decode(std::string_view(R"({"key":{"code":0,"down":false,"modifiers":255}})"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->as<M::Key>()->modifiers.rawValue, 0xFF);
  EXPECT_EQ(m->encodedText(), std::string(R"({"key":{"code":0,"down":false,"modifiers":255}})"));
}

TEST(ControlMessageDecode, EmptyBase64IsEmptyBytes) {
  // The members stand in another order than the encoder writes, and whole numbers fill fields of
  // type double. Neither hinders reading.
  auto m = M::decode(std::string_view(
      R"({"cursorShape":{"png":"","hotspotX":0,"hotspotY":0,"pointWidth":1,"pointHeight":1}})"));
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->as<M::CursorShape>()->png.empty());
}

TEST(ControlMessageDecode, BlocksAreNotControlMessages) {
  // File and picture blocks are sorted out by their first byte before decoding; should one reach
  // the decoder anyway, it is refused rather than misread.
  for (std::uint8_t first : {0x01, 0x02}) {
    // Everything after the first byte is a valid stop message, so the refusal can come from
    // nothing but that byte.
    Bytes block = {first, '{', '"', 's', 't', 'o', 'p', '"', ':', '{', '}', '}'};
    EXPECT_FALSE(M::decode(ByteView(block)).has_value());
  }
  // A view of no bytes is refused as well, not taken for a message without payload.
  EXPECT_FALSE(M::decode(ByteView()).has_value());
}

struct ErrorCase {
  const char* name;
  std::string text;
  Kind kind;
  // Keys from the outside in, joined by dots, with list positions in brackets, as in
  // windows._0[0].bundleID. Empty when the fault concerns the text as a whole or the choice of
  // case.
  const char* codingPath;
};

TEST(ControlMessageDecode, FailuresCarryKindPathAndText) {
  const std::string countText(M::invalidKeyCountText);
  // A missing key and a null both count as keyNotFound, and a wrong JSON type is typeMismatch. A
  // value of the right type that does not fit is dataCorrupted: 65536 is one more than a uint16
  // holds. Members that are skipped must still be well-formed JSON with valid UTF-8 and within the
  // depth limit.
  const ErrorCase cases[] = {
      {"ping and pong", R"({"ping":{"_0":1},"pong":{"_0":1}})", Kind::typeMismatch, ""},
      {"empty object", R"({})", Kind::typeMismatch, ""},
      {"case name in upper case", R"({"Stop":{}})", Kind::typeMismatch, ""},
      {"not JSON", R"({"stop":)", Kind::dataCorrupted, ""},
      {"not an object", R"([1])", Kind::typeMismatch, ""},
      {"payload null", R"({"stop":null})", Kind::keyNotFound, "stop"},
      {"payload a number", R"({"stop":1})", Kind::typeMismatch, "stop"},
      {"missing key", R"({"key":{"code":1,"down":true}})", Kind::keyNotFound, "key.modifiers"},
      {"null key", R"({"key":{"code":1,"down":true,"modifiers":null}})", Kind::keyNotFound,
       "key.modifiers"},
      {"wrong type", R"({"key":{"code":"1","down":true,"modifiers":0}})", Kind::typeMismatch, "key.code"},
      {"code above uint16", R"({"key":{"code":65536,"down":true,"modifiers":0}})", Kind::dataCorrupted,
       "key.code"},
      {"modifiers above a byte", R"({"key":{"code":1,"down":true,"modifiers":256}})",
       Kind::dataCorrupted, "key.modifiers"},
      {"unknown button", R"({"mouseButton":{"button":3,"down":true,"clickCount":1}})",
       Kind::dataCorrupted, "mouseButton.button"},
      {"gesture in other case", R"({"gesture":{"_0":"MissionControl"}})", Kind::dataCorrupted,
       "gesture._0"},
      {"bad Base64", R"({"fileEnd":{"id":1,"sha256":"not base64"}})", Kind::dataCorrupted,
       "fileEnd.sha256"},
      {"nested record key", R"({"windows":{"_0":[{"id":1,"app":"","title":""}]}})",
       Kind::keyNotFound, "windows._0[0].bundleID"},
      {"kept number beyond a double", R"({"ping":{"_0":1e400}})", Kind::dataCorrupted, ""},
      {"ignored member nested past the depth limit",
       R"({"stop":{},"zz":)" + std::string(100, '[') + std::string(100, ']') + "}", Kind::dataCorrupted, ""},
      {"ignored member that is no JSON", R"({"stop":{},"zz":[1,]})", Kind::dataCorrupted, ""},
      {"ignored member with ill-formed UTF-8", "{\"stop\":{},\"zz\":\"\xC0\xAF\"}", Kind::dataCorrupted,
       ""},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    M::DecodeError error;
    EXPECT_FALSE(M::decode(std::string_view(c.text), &error).has_value());
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.codingPath, c.codingPath);
    EXPECT_FALSE(error.description.empty());
  }
  // All three break the same rule of one case per message: the first names two cases, the second
  // none, and "Stop" matches no case because of its capital letter.
  for (const char* text : {R"({"ping":{"_0":1},"pong":{"_0":1}})", "{}", R"({"Stop":{}})"}) {
    M::DecodeError error;
    // The result is dropped on purpose, as the table above already checks the refusal and the
    // wording is what matters here.
    M::decode(std::string_view(text), &error);
    // Spelled out in full, so a change to the wording fails here.
    EXPECT_EQ(error.description, "Invalid number of keys found, expected one.") << text;
  }
}

// ---- members that name nothing ----

std::string tenThousandDigits() { return std::string(1, '9').append(9'999, '0'); }

// A start request, as its golden text writes it, with extra members spliced in at the front.
std::string startWithRecordMembers(const std::string& extra) {
  // The extra text goes directly before the first real member and so has to end in its own comma,
  // as in "zz":[1E400], with nothing added here.
  return R"({"start":{"_0":{)" + extra +
         R"("viewportPixelWidth":2360,"viewportPixelHeight":1640,"hiDPI":true,"density":1.25,"fps":60,"bitrateMbps":24.5,"codec":"hevc","displayMode":"matchedVirtual","audio":true,"tenBit":false}}})";
}

// Members of a frame of about size bytes that no case and no key names: every kind of value, nested,
// with numbers no double holds.
std::string ignoredMembers(std::size_t size) {
  std::string out;
  // The size is tested before each round, so the result can exceed it by part of one member. Even
  // a small size above zero gives one whole member.
  for (std::size_t i = 0; out.size() < size; ++i) {
    // The running number keeps the member names distinct. Each ends in an integer of more than 40
    // digits, far beyond 64 bits, and in a comma, so the caller must put another member after it.
    out += "\"zz" + std::to_string(i) +
           R"(":[{"note":"caf\u00e9 \ud83d\ude00","n":[1e400,-2.5e-7,0,true,false,null]},{},[[]],9)" +
           std::to_string(i) + "1234567890123456789012345678901234567890],";
  }
  return out;
}

struct IgnoredCase {
  const char* name;
  std::string text;
  // The message that must come out as if the unknown members were not there.
  ControlMessage expected;
};

TEST(ControlMessageDecode, MembersThatNameNothingAreSkippedWhateverTheyHold) {
  // Equal to what startWithRecordMembers describes, so the row with an extra member tests nothing
  // but the skipping.
  const M::Start start{StreamRequest{2360, 1640, true, 1.25, 60, 24.5, VideoCodec::hevc,
                                     DisplayMode::matchedVirtual, true, false}};
  // A double ends near 1.8e308, so 1e400 does not fit one. Under a known key it makes decoding
  // fail, as in the ping row of the failure table, but here it belongs to no key and must not
  // matter. The rows place such members at the top, in a payload, in a record and in a list
  // element.
  const IgnoredCase cases[] = {
      {"top-level member holding 1e400", R"({"zz":1e400,"stop":{}})", M::Stop{}},
      {"payload member holding -1e400", R"({"ping":{"_0":5,"note":-1e400}})", M::Ping{5}},
      {"record member holding 1e400", startWithRecordMembers(R"("zz":[1E400],)"), start},
      {"10,000-digit integer in the payload", R"({"pong":{"n":)" + tenThousandDigits() + R"(,"_0":7}})",
       M::Pong{7}},
      {"10,000-digit integer at the top", R"({"stop":{},"n":-)" + tenThousandDigits() + "}", M::Stop{}},
      {"10,000-digit integer in a list element",
       R"({"windows":{"_0":[{"id":1,"app":"a","title":"t","bundleID":"b","n":)" + tenThousandDigits() +
           "}]}}",
       M::Windows{{MacWindow{1, "a", "t", "b"}}}},
      {"members inside a case without payload", R"({"listWindows":{"zz":{"deep":[1e999,{"x":null}]}}})",
       M::ListWindows{}},
      {"many members around a payload",
       std::string(1, '{').append(ignoredMembers(64 * 1024)) + R"("fileAccept":{)" + ignoredMembers(64 * 1024) +
           R"("id":9}})",
       M::FileAccept{9}},
  };
  for (const IgnoredCase& c : cases) {
    SCOPED_TRACE(c.name);
    M::DecodeError error;
    auto decoded = M::decode(std::string_view(c.text), &error);
    ASSERT_TRUE(decoded.has_value()) << error.codingPath << ": " << error.description;
    EXPECT_TRUE(*decoded == c.expected);
  }
}

// A full control frame of ignored members is read in about the frame's own time and holds no copy
// of what it skips.
TEST(ControlMessageDecode, FullFrameOfIgnoredMembersKeepsNothingOfThem) {
  // 4 MiB, or 4,194,304 bytes.
  constexpr std::size_t frameLimit = 4 * 1024 * 1024;
  const std::string head = R"({"clipDone":{"id":3,)";
  // The 1024 bytes left free take up the overshoot of the last round and the closing part added
  // below.
  std::string text = head + ignoredMembers(frameLimit - head.size() - 1024);
  // Each run of ignored members ends in a comma, so "last" and "end" are there to close the inner
  // and the outer object properly. A size of 32 is less than one round and gives a single member.
  text += R"("last":0},)" + ignoredMembers(32) + R"("end":0})";
  // Makes sure the parts really stayed within the limit, so the test measures a frame of allowed
  // size.
  ASSERT_LE(text.size(), frameLimit);

  ASSERT_TRUE(M::decode(std::string_view(R"({"stop":{}})")).has_value());  // builds what is built once
  // Started after the text is complete and a first decode has run, so neither counts towards the
  // growth.
  const HeapMeter meter;
  M::DecodeError error;
  auto decoded = M::decode(std::string_view(text), &error);
  // Read at once, before the assertions below can allocate memory of their own.
  const std::size_t held = meter.peakGrowth();
  ASSERT_TRUE(decoded.has_value()) << error.codingPath << ": " << error.description;
  EXPECT_TRUE(*decoded == ControlMessage(M::ClipDone{3}));
  // A sixteenth of the frame is about 256 KiB. A decoder that kept the skipped members, or built a
  // tree of the whole text, would go far beyond that.
  EXPECT_LT(held, text.size() / 16) << "bytes held while decoding a frame of " << text.size();
}

TEST(ControlMessageDecode, KeptValuesHaveABudget) {
  std::string windows = R"({"windows":{"_0":[)";
  // 2000 windows with four members each are 8000 kept values, and they must still fit in the
  // budget.
  for (int i = 0; i < 2000; ++i) {
    if (i > 0) windows += ",";
    windows += R"({"id":)" + std::to_string(i) + R"(,"app":"Safari","title":"Tab","bundleID":"com.apple.Safari"})";
  }
  windows += "]}}";
  auto many = M::decode(std::string_view(windows));
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(many->as<M::Windows>()->value.size(), 2000u);

  std::string addresses = R"({"hostAddresses":{"_0":[)";
  // Writes exactly maxElements entries, with a comma before all but the first. That many in one
  // list is already refused.
  for (std::size_t i = 0; i < M::maxElements; ++i) addresses += i ? R"(,"")" : R"("")";
  addresses += "]}}";
  M::DecodeError error;
  EXPECT_FALSE(M::decode(std::string_view(addresses), &error).has_value());
  // Reported as corrupted data with its own text, so it can be told from a value of the wrong
  // type.
  EXPECT_EQ(error.kind, Kind::dataCorrupted);
  EXPECT_EQ(error.description, M::tooManyElementsText);
}

// ---- encoding failures and the text form ----

struct Unwritable {
  const char* name;
  ControlMessage message;
};

// JSON has no notation for NaN or infinity, so a message holding one gives no encoding at all,
// rather than a null or a made-up number.
TEST(ControlMessageEncode, NonFiniteDoubleAnywhereCannotBeWritten) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A request whose numbers are all finite. The copies below spoil one field each, so a failure
  // points to the field named in the row.
  StreamRequest request{1, 1, false, 1, 30, 10, VideoCodec::hevc, DisplayMode::mirrorMain, false, false};
  StreamRequest badDensity = request;
  badDensity.density = nan;
  StreamRequest badBitrate = request;
  badBitrate.bitrateMbps = -inf;
  StreamInfo info{1, 1, 1, 1, 30, VideoCodec::h264, DisplayMode::mirrorMain, 48000, 2};
  StreamInfo badPointWidth = info;
  badPointWidth.pointWidth = inf;
  const Unwritable cases[] = {
      {"start density", M::Start{badDensity}},
      {"start bitrate", M::Start{badBitrate}},
      {"started pointWidth", M::Started{badPointWidth}},
      {"stats lossPercent", M::Stats{ClientStats{0, 0, 0, nan}}},
      {"cursorShape hotspot", M::CursorShape{{}, 0, inf, 1, 1}},
      {"cursorShape pointHeight", M::CursorShape{{}, 0, 0, 1, nan}},
      {"cursorWarp x", M::CursorWarp{nan, 0.5}},
      {"hostStats encodeMillis", M::HostStats{inf, 30}},
  };
  for (const Unwritable& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.message.encoded().has_value());
    // The description of a message that cannot be encoded shows a question mark in place of the
    // case name.
    EXPECT_EQ(c.message.description(), "ControlMessage.?");
  }
}

TEST(ControlMessageEncode, TextThatIsNotUtf8CannotBeWritten) {
  // 0xC3 opens a two-byte UTF-8 sequence, and the text ends before the second byte. The encoder
  // refuses it and does not replace or drop the broken part.
  ControlMessage m = M::Clipboard{std::string("ab\xC3", 3)};
  EXPECT_FALSE(m.encoded().has_value());
  EXPECT_EQ(m.description(), "ControlMessage.?");
}

// Descriptions may end up in logs, so clipboard text and relay keys must not appear in them.
// Comparing the whole string, not searching for the payload, rules out anything extra.
TEST(ControlMessageText, ShowsTheCaseNameAndNeverThePayload) {
  ControlMessage clipboard = M::Clipboard{"secret clipboard text"};
  EXPECT_EQ(clipboard.description(), "ControlMessage.clipboard");
  ControlMessage relay = M::RelayConfig{"relay.example.net", "relay-secret-key", true};
  std::ostringstream os;
  // The stream operator is a second way to print a message and must hold back the payload just as
  // description does.
  os << relay;
  EXPECT_EQ(os.str(), "ControlMessage.relayConfig");
  EXPECT_EQ(ControlMessage(M::Stop{}).description(), "ControlMessage.stop");
}

}  // namespace
}  // namespace qs

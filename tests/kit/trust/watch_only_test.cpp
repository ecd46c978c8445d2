/*
 * Checks which traffic a watch-only connection lets through, at three levels: decoded control
 * messages, datagram kinds and raw frames. Messages are compared with a hand-kept list of case
 * names, over every alternative of the payload variant. Frames have to decode as a control message
 * first, so anything unreadable is refused.
 */
#include "kit/trust/watch_only.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

namespace qs {
namespace {

// Kept by hand, apart from the code under test: a new message case counts as forbidden until its
// name is added here.
const std::set<std::string> allowedCases{"start",     "requestKeyframe", "stats",       "ping",       "stop",
                                         "listWindows", "assistantRead", "keyboardStyle", "clientCaps",
                                         "fileCancel", "selectDisplay",  "clipCancel",  "privacyScreen"};

// The fold runs the lambda once for each index, so a case added to the variant is checked without
// a change here.
template <std::size_t... I>
void checkEveryCase(std::index_sequence<I...>) {
  std::set<std::string> seen;
  (
      [&] {
        // The payload is value-initialised, so the verdict is checked for the kind of message, not
        // for particular contents.
        const ControlMessage message{std::variant_alternative_t<I, ControlMessage::Payload>{}};
        const std::string name(message.caseName());
        seen.insert(name);
        EXPECT_EQ(WatchOnly::allows(message), allowedCases.count(name) != 0) << name;
      }(),
      ...);
  // Looks the other way round: a misspelt or outdated name in the list would otherwise match
  // nothing and go unnoticed.
  for (const auto& name : allowedCases) EXPECT_EQ(seen.count(name), 1u) << name << " is a case";
}

TEST(WatchOnly, OnlyMessagesThatLookStopOrCancelPass) {
  checkEveryCase(std::make_index_sequence<ControlMessage::caseCount>{});
}

TEST(WatchOnly, OnlyHelloAndResendRequestDatagramsPass) {
  // An int counter, because a std::uint8_t wraps from 255 to 0 and would never end the loop.
  for (int kind = 0; kind < 256; ++kind) {
    EXPECT_EQ(WatchOnly::allowsDatagram(static_cast<std::uint8_t>(kind)), kind == 0x01 || kind == 0x04) << kind;
  }
}

// With first given, that byte goes before the text, which makes a block whose remainder is still
// valid JSON.
Bytes bytesOf(std::string_view text, std::optional<std::uint8_t> first = std::nullopt) {
  std::string frame;
  if (first) frame.push_back(static_cast<char>(*first));
  frame += text;
  return Bytes(frame.begin(), frame.end());
}

TEST(WatchOnly, FramesAreJudgedByTheMessageTheyHold) {
  struct Case {
    const char* name;
    Bytes frame;
    bool expected;
  } cases[] = {
      {"stop", bytesOf(R"({"stop":{}})"), true},
      {"privacy screen on", bytesOf(R"({"privacyScreen":{"_0":true}})"), true},
      {"a key press", bytesOf(R"({"key":{"code":12,"down":true,"modifiers":0}})"), false},
      {"clipboard text", bytesOf(R"({"clipboard":{"_0":"secret"}})"), false},
      {"a picture block holding valid JSON", bytesOf(R"({"stop":{}})", 0x02), false},
      {"a file block holding valid JSON", bytesOf(R"({"stop":{}})", 0x01), false},
      {"an allowed case with a missing key", bytesOf(R"({"ping":{}})"), false},
      {"two cases", bytesOf(R"({"stop":{},"ping":{"_0":1}})"), false},
      {"no JSON", bytesOf("stop"), false},
      {"empty", Bytes{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(WatchOnly::allowsFrame(c.frame), c.expected) << c.name;
}

}  // namespace
}  // namespace qs

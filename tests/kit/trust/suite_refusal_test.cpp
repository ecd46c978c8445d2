/*
 * Checks when a connection is refused over its cipher suite and what both sides then read. The
 * rule is run over its whole truth table, giving a refusal or nullopt. Each refusal is then
 * followed through its raw value, headline and the messages for device and host. Last, the
 * device's text is turned back into a refusal by its opening words, so headline and message must
 * stay in step.
 */
#include "kit/trust/suite_refusal.h"

#include <gtest/gtest.h>

namespace qs {
namespace {

using R = SuiteRefusal;

TEST(SuiteRefusal, TheRuleFirstMatchWins) {
  struct Case {
    CipherSuite suite;
    bool marked;
    bool requireHardened;
    bool able;
    std::optional<SuiteRefusal> expected;
  };
  // Filled in the order of the rule: eight rows for the hardened suite, four for a marked device
  // on the standard one, four for an unmarked device.
  std::vector<Case> cases;
  // The hardened suite is never refused, whatever else holds.
  for (bool marked : {false, true}) {
    for (bool option : {false, true}) {
      for (bool able : {false, true}) cases.push_back({CipherSuite::pq1, marked, option, able, std::nullopt});
    }
  }
  // A marked device on the standard suite is a downgrade, whatever the option says.
  for (bool option : {false, true}) {
    for (bool able : {false, true}) cases.push_back({CipherSuite::classic, true, option, able, R::downgrade});
  }
  // For an unmarked device the option decides. While it is off, the standard suite is accepted
  // whether or not the computer is able to use the hardened one.
  cases.push_back({CipherSuite::classic, false, false, true, std::nullopt});
  cases.push_back({CipherSuite::classic, false, false, false, std::nullopt});
  // With the option on, able picks the reason: true gives required, as the device fell short, and
  // false gives unavailable, as the computer itself cannot do it.
  cases.push_back({CipherSuite::classic, false, true, true, R::required});
  cases.push_back({CipherSuite::classic, false, true, false, R::unavailable});
  // Two suites and three flags make 2 x 2 x 2 x 2 = 16 rows, so a combination dropped from the
  // loops above shows up here.
  ASSERT_EQ(cases.size(), 16u);
  for (const auto& c : cases) {
    EXPECT_EQ(SuiteRefusal::check(c.suite, c.marked, c.requireHardened, c.able), c.expected)
        << c.suite.rawValue() << " marked=" << c.marked << " option=" << c.requireHardened << " able=" << c.able;
  }
}

// The full texts are shared by the test that compares messages and the one that recognises them,
// so a changed wording has to hold in both.
const char* const downgradeText =
    "This device previously used hardened encryption with this computer and now asked for standard "
    "encryption. The connection was refused. Update Quillspan on this device, or remove the device on the "
    "computer and pair it again.";
// The escapes are the UTF-8 bytes of curly quotation marks. A hex escape takes in every hex digit
// that follows, so a quoted word beginning with A to F would need the literal split after the
// escape.
const char* const requiredText =
    "This computer requires hardened encryption, which this device did not offer. Update Quillspan on this "
    "device (an iPhone, iPad or Mac needs iOS 26 or macOS 26 or newer), or switch off \xE2\x80\x9CRequire "
    "hardened encryption\xE2\x80\x9D on the computer.";
const char* const unavailableText =
    "This computer cannot use hardened encryption, although \xE2\x80\x9CRequire hardened encryption\xE2\x80\x9D "
    "is switched on there. Update the computer's system or Quillspan Host, or switch the option off there.";

TEST(SuiteRefusal, TextsForTheDeviceAndTheHost) {
  struct Case {
    SuiteRefusal refusal;
    const char* raw;
    std::string_view headline;
    const char* device;
    const char* host;
  } cases[] = {
      {R::downgrade, "downgrade", Wire::downgradeRefusedPrefix, downgradeText,
       "Refused \xE2\x80\x9CPad\xE2\x80\x9D: this device previously used hardened encryption and now asked for "
       "standard encryption. If that is intended (an older app or system on the device), remove the device "
       "here and pair it again."},
      {R::required, "required", Wire::hardenedRequiredPrefix, requiredText,
       "Refused \xE2\x80\x9CPad\xE2\x80\x9D: \xE2\x80\x9CRequire hardened encryption\xE2\x80\x9D is on, and the "
       "device offered standard encryption only."},
      {R::unavailable, "unavailable", Wire::hardenedUnavailablePrefix, unavailableText,
       "Refused \xE2\x80\x9CPad\xE2\x80\x9D: \xE2\x80\x9CRequire hardened encryption\xE2\x80\x9D is on, but this "
       "computer's system cannot use it (macOS 26 or newer is needed)."},
  };
  // Guards the shared index below, and makes a new refusal fail until it has a row here.
  ASSERT_EQ(SuiteRefusal::allCases.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(SuiteRefusal::allCases[i], c.refusal);
    EXPECT_EQ(c.refusal.rawValue(), c.raw);
    EXPECT_EQ(SuiteRefusal::fromRaw(c.raw), c.refusal);
    EXPECT_EQ(c.refusal.headline(), c.headline);
    EXPECT_EQ(c.refusal.messageForDevice(), c.device);
    // The host's text names the device, so "Pad" must come back inside the curly quotes.
    EXPECT_EQ(c.refusal.messageOnHost("Pad"), c.host);
  }
  // The table compares headlines with these same constants, so the literal words are fixed here. A
  // changed prefix would alter what fromMessageFromHost recognises.
  EXPECT_EQ(Wire::downgradeRefusedPrefix, "This device previously used hardened encryption");
  EXPECT_EQ(Wire::hardenedRequiredPrefix, "This computer requires hardened encryption");
  EXPECT_EQ(Wire::hardenedUnavailablePrefix, "This computer cannot use hardened encryption");
  EXPECT_EQ(SuiteRefusal::fromRaw("Required"), std::nullopt);
  EXPECT_EQ(SuiteRefusal::fromRaw("hardened-required"), std::nullopt);
}

TEST(SuiteRefusal, TheDeviceRecognisesARefusalByItsHeadline) {
  const std::string requiredHeadline(Wire::hardenedRequiredPrefix);
  struct Case {
    const char* name;
    // Owned strings, because some rows build their text with substr or by joining.
    std::string text;
    std::optional<SuiteRefusal> expected;
  } cases[] = {
      {"the full required text", requiredText, R::required},
      {"the headline alone", requiredHeadline, R::required},
      {"the full downgrade text", downgradeText, R::downgrade},
      {"the full unavailable text", unavailableText, R::unavailable},
      {"the headline cut short", requiredHeadline.substr(0, requiredHeadline.size() - 1), std::nullopt},
      {"a blank before the headline", " " + requiredHeadline, std::nullopt},
      {"other case", "this computer requires hardened encryption", std::nullopt},
      {"another error", "Not allowed on this computer: privacy screen.", std::nullopt},
      {"empty", "", std::nullopt},
  };
  // The headline has to stand complete at the very start: one letter less, a blank before it or
  // another case gives nullopt, while text after it does no harm.
  for (const auto& c : cases) EXPECT_EQ(SuiteRefusal::fromMessageFromHost(c.text), c.expected) << c.name;
}

}  // namespace
}  // namespace qs

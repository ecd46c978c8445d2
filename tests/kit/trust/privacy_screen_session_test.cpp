/*
 * Checks the state machine behind the privacy screen, which answers each event with an ordered
 * list of effects and a new state. Small helpers write a state as a few letters, and a table gives
 * the effects and following state for each event in each listed state, walked cell by cell from a
 * prepared session. Further tests replay whole sequences on one session, and check how effects
 * compare and print. The printing matters because the table and the sequences are compared through
 * it.
 */
#include "kit/trust/privacy_screen_session.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

namespace qs {
namespace {

using Effect = PrivacyScreenSession::Effect;
using Effects = PrivacyScreenSession::Effects;
using PrivacyScreen::OffCause;
using PrivacyScreen::Reason;

// States written as the letters of their set fields: A allowed, O isOn, H endedHere, W wasOn,
// C covering, E ended.
PrivacyScreenSession stateOf(std::string_view letters) {
  // Sets the fields directly, so a test can start in any state without replaying the events that
  // lead there. The order of the letters does not matter, and an empty string is a session without
  // the right and with all other fields false.
  PrivacyScreenSession s(letters.find('A') != std::string_view::npos);
  s.isOn = letters.find('O') != std::string_view::npos;
  s.endedHere = letters.find('H') != std::string_view::npos;
  s.wasOn = letters.find('W') != std::string_view::npos;
  s.covering = letters.find('C') != std::string_view::npos;
  s.ended = letters.find('E') != std::string_view::npos;
  return s;
}

// Writes the letters in the fixed order A, O, H, W, C, E, so equal states always give equal text.
std::string lettersOf(const PrivacyScreenSession& s) {
  std::string out;
  if (s.allowed) out += 'A';
  if (s.isOn) out += 'O';
  if (s.endedHere) out += 'H';
  if (s.wasOn) out += 'W';
  if (s.covering) out += 'C';
  if (s.ended) out += 'E';
  return out;
}

// Short names for the effects keep the table below readable. The two flags of tell are whether the
// device has the right and whether the screen is on; the reason says why it is off, or none.
Effect tell(bool allowed, bool on, Reason reason) { return Effect::tell(allowed, on, reason); }
// The flag says whether a lock goes before it. In the table it is true exactly where a lock effect
// comes first, and false for an uncover on its own.
Effect uncover(OffCause cause, bool afterLock) { return Effect::uncover(cause, afterLock); }
const Effect cover = Effect::cover();
const Effect logOn = Effect::logOn();
const Effect refused = Effect::refused();
const Effect lock = Effect::lock();

struct Event {
  const char* name;
  // Changes the session it is given and returns the effects in the order they are to be carried
  // out.
  std::function<Effects(PrivacyScreenSession&)> apply;
};

// The order is relied on twice: table rows match their outcomes to these events by position, and
// the sequences below pick events by number. A new event belongs at the end, with one more outcome
// in each row, or both uses shift. In the two "request on" entries the second argument tells
// whether the screen is available.
const std::array<Event, 11> events = {{
    {"state", [](PrivacyScreenSession& s) { return s.state(); }},
    {"request on", [](PrivacyScreenSession& s) { return s.request(true, true); }},
    {"request on, unavailable", [](PrivacyScreenSession& s) { return s.request(true, false); }},
    {"request off", [](PrivacyScreenSession& s) { return s.request(false, true); }},
    {"covered ok", [](PrivacyScreenSession& s) { return s.covered(true); }},
    {"covered failed", [](PrivacyScreenSession& s) { return s.covered(false); }},
    {"right granted", [](PrivacyScreenSession& s) { return s.setAllowed(true); }},
    {"right withdrawn", [](PrivacyScreenSession& s) { return s.setAllowed(false); }},
    {"local key", [](PrivacyScreenSession& s) { return s.localKey(); }},
    {"session ended", [](PrivacyScreenSession& s) { return s.sessionEnded(); }},
    {"curtain failed", [](PrivacyScreenSession& s) { return s.curtainFailed(OffCause::uncoverableScreen); }},
}};

struct Outcome {
  Effects effects;
  // The letters of the state the event leaves behind, read back through stateOf.
  const char* after;
};

struct StateRow {
  // The letters the session starts from for all eleven outcomes of the row.
  const char* state;
  const char* meaning;
  // A row with fewer entries would still compile and leave the remaining outcomes without a state
  // to compare, so each row needs all eleven.
  std::array<Outcome, 11> outcomes;  // in the order of `events`
};

// Reasons for the table. Two rules run through it. Wherever a row both locks and uncovers, the
// lock comes first, so the desktop is behind the lock screen when the cover goes. And once the
// screen has been on, W stays set, so the end of the session locks even if the device has turned
// the screen off since: "AW" gives lock, while "A" gives nothing.
const Reason none = Reason::none;
const Reason notAllowed = Reason::notAllowed;
const Reason unavailable = Reason::unavailable;
const Reason endedHere = Reason::endedHere;

// Every event in every state a session can reach, with the effects in order and the state after.
const StateRow machine[] = {
    {"A", "fresh, with the right",
     {{{{tell(true, false, none)}, "A"},
       {{cover}, "AC"},
       {{tell(true, false, unavailable)}, "A"},
       {{tell(true, false, none)}, "A"},
       {{}, "A"},
       {{}, "A"},
       {{}, "A"},
       {{tell(false, false, notAllowed)}, ""},
       {{}, "A"},
       {{}, "AE"},
       {{}, "A"}}}},
    {"", "fresh, without the right",
     {{{{tell(false, false, notAllowed)}, ""},
       {{refused, tell(false, false, notAllowed)}, ""},
       {{refused, tell(false, false, notAllowed)}, ""},
       {{tell(false, false, notAllowed)}, ""},
       {{}, ""},
       {{}, ""},
       {{tell(true, false, none)}, "A"},
       {{}, ""},
       {{}, ""},
       {{}, "E"},
       {{}, ""}}}},
    {"AC", "covering",
     {{{{tell(true, false, none)}, "AC"},
       {{tell(true, false, none)}, "AC"},
       {{tell(true, false, unavailable)}, "AC"},
       {{tell(true, false, none)}, "AC"},
       {{logOn, tell(true, true, none)}, "AOW"},
       {{tell(true, false, unavailable)}, "A"},
       {{}, "AC"},
       {{tell(false, false, notAllowed)}, "C"},
       {{}, "AC"},
       {{}, "ACE"},
       {{lock, tell(true, false, unavailable)}, "A"}}}},
    {"C", "covering, right withdrawn meanwhile",
     {{{{tell(false, false, notAllowed)}, "C"},
       {{refused, tell(false, false, notAllowed)}, "C"},
       {{refused, tell(false, false, notAllowed)}, "C"},
       {{tell(false, false, notAllowed)}, "C"},
       {{uncover(OffCause::rightRemoved, false), tell(false, false, notAllowed)}, ""},
       {{tell(false, false, unavailable)}, ""},
       {{tell(true, false, none)}, "AC"},
       {{}, "C"},
       {{}, "C"},
       {{}, "CE"},
       {{lock, tell(false, false, notAllowed)}, ""}}}},
    {"AOW", "on",
     {{{{tell(true, true, none)}, "AOW"},
       {{tell(true, true, none)}, "AOW"},
       {{tell(true, false, unavailable)}, "AOW"},
       {{uncover(OffCause::device, false), tell(true, false, none)}, "AW"},
       {{}, "AOW"},
       {{}, "AOW"},
       {{}, "AOW"},
       {{lock, uncover(OffCause::rightRemoved, true), tell(false, false, notAllowed)}, "W"},
       {{lock, uncover(OffCause::localKey, true), tell(true, false, endedHere)}, "AHW"},
       {{lock, uncover(OffCause::sessionEnd, true)}, "AWE"},
       {{lock, uncover(OffCause::uncoverableScreen, true), tell(true, false, unavailable)}, "AW"}}}},
    {"AW", "was on, turned off by the device",
     {{{{tell(true, false, none)}, "AW"},
       {{cover}, "AWC"},
       {{tell(true, false, unavailable)}, "AW"},
       {{tell(true, false, none)}, "AW"},
       {{}, "AW"},
       {{}, "AW"},
       {{}, "AW"},
       {{tell(false, false, notAllowed)}, "W"},
       {{}, "AW"},
       {{lock}, "AWE"},
       {{}, "AW"}}}},
    {"AWC", "covering again after it was on",
     {{{{tell(true, false, none)}, "AWC"},
       {{tell(true, false, none)}, "AWC"},
       {{tell(true, false, unavailable)}, "AWC"},
       {{tell(true, false, none)}, "AWC"},
       {{logOn, tell(true, true, none)}, "AOW"},
       {{tell(true, false, unavailable)}, "AW"},
       {{}, "AWC"},
       {{tell(false, false, notAllowed)}, "WC"},
       {{}, "AWC"},
       {{lock}, "AWCE"},
       {{lock, tell(true, false, unavailable)}, "AW"}}}},
    {"AHW", "ended at the computer",
     {{{{tell(true, false, endedHere)}, "AHW"},
       {{tell(true, false, endedHere)}, "AHW"},
       {{tell(true, false, endedHere)}, "AHW"},
       {{tell(true, false, endedHere)}, "AHW"},
       {{}, "AHW"},
       {{}, "AHW"},
       {{}, "AHW"},
       {{tell(false, false, notAllowed)}, "HW"},
       {{}, "AHW"},
       {{lock}, "AHWE"},
       {{}, "AHW"}}}},
    {"HW", "ended at the computer, then the right withdrawn",
     {{{{tell(false, false, notAllowed)}, "HW"},
       {{refused, tell(false, false, notAllowed)}, "HW"},
       {{refused, tell(false, false, notAllowed)}, "HW"},
       {{tell(false, false, notAllowed)}, "HW"},
       {{}, "HW"},
       {{}, "HW"},
       {{tell(true, false, endedHere)}, "AHW"},
       {{}, "HW"},
       {{}, "HW"},
       {{lock}, "HWE"},
       {{}, "HW"}}}},
    {"AWE", "ended after it was on",
     {{{{tell(true, false, none)}, "AWE"},
       {{}, "AWE"},
       {{}, "AWE"},
       {{}, "AWE"},
       {{}, "AWE"},
       {{}, "AWE"},
       {{}, "AWE"},
       {{}, "AWE"},
       {{}, "AWE"},
       {{}, "AWE"},
       {{}, "AWE"}}}},
    // The session ended while a cover ran: only the cover's report still acts, so the cover that
    // went up after the end is taken down again behind the lock screen.
    {"ACE", "ended while covering",
     {{{{tell(true, false, none)}, "ACE"},
       {{}, "ACE"},
       {{}, "ACE"},
       {{}, "ACE"},
       {{lock, uncover(OffCause::sessionEnd, true)}, "AE"},
       {{}, "AE"},
       {{}, "ACE"},
       {{}, "ACE"},
       {{}, "ACE"},
       {{}, "ACE"},
       {{lock}, "AE"}}}},
    {"CE", "ended while covering, right withdrawn before",
     {{{{tell(false, false, notAllowed)}, "CE"},
       {{}, "CE"},
       {{}, "CE"},
       {{}, "CE"},
       {{lock, uncover(OffCause::sessionEnd, true)}, "E"},
       {{}, "E"},
       {{}, "CE"},
       {{}, "CE"},
       {{}, "CE"},
       {{}, "CE"},
       {{lock}, "E"}}}},
};

// Turns a list into one text, so a single comparison covers number, order and payload and a
// mismatch is readable. The text starts with the bracket, so a length above 1 means an effect has
// been written and a comma is due: none gives "[]", two give "[a, b]".
std::string show(const Effects& effects) {
  std::string out = "[";
  for (const auto& e : effects) out += (out.size() > 1 ? ", " : "") + e.description();
  return out + "]";
}

// To follow one cell, take the local key in "AOW": the screen is locked, uncovered with the cause
// localKey, and the device is told it is off with the reason endedHere. The state after is "AHW",
// where further requests get that same answer and no cover.
TEST(PrivacyScreenSession, EveryEventInEveryState) {
  for (const auto& row : machine) {
    for (std::size_t i = 0; i < events.size(); ++i) {
      SCOPED_TRACE(std::string(row.meaning) + " (" + row.state + "), " + events[i].name);
      // A new session for each cell, as the event before it has already changed its own.
      PrivacyScreenSession s = stateOf(row.state);
      const Effects effects = events[i].apply(s);
      EXPECT_EQ(show(effects), show(row.outcomes[i].effects));
      // The expected letters take a round trip through stateOf, so their order in the table does
      // not have to match the one lettersOf uses: "AWC" is compared as field values, not as typed.
      EXPECT_EQ(lettersOf(s), lettersOf(stateOf(row.outcomes[i].after)));
    }
  }
}

// Sequences through the operations, as a session meets them.
TEST(PrivacyScreenSession, Sequences) {
  struct Step {
    // Held by value, so a step can use an event from the list or bring its own, as the "not
    // darkened" step does.
    Event event;
    // The effects of this step alone; the state between steps is not compared, but a wrong one
    // shows in the effects of later steps.
    Effects expected;
  };
  // These numbers are positions in `events` and have to follow any change of its order.
  const Event requestOn = events[1];
  const Event requestOff = events[3];
  // Reports the result of a cover that was started earlier. With no cover running it has no
  // effect, as the second report in the case of the ended session shows.
  const Event coveredOk = events[4];
  const Event coveredFailed = events[5];
  const Event grant = events[6];
  const Event withdraw = events[7];
  // Stronger than a request to turn off: it locks and sets H, which withdrawing and granting the
  // right again does not clear.
  const Event localKey = events[8];
  const Event end = events[9];
  // Uses the cause uncoverableScreen. Unlike the local key it does not bar the device, so a later
  // request starts a new cover.
  const Event curtainFailed = events[10];
  struct Case {
    const char* name;
    bool allowed;
    // Run in order on one session. In the case of the withdrawn right, for example, the cover that
    // succeeds afterwards is taken down without a lock, since the screen never counted as on.
    std::vector<Step> steps;
  } cases[] = {
      {"two requests while the first cover runs", true,
       {{requestOn, {cover}}, {requestOn, {tell(true, false, none)}}, {coveredOk, {logOn, tell(true, true, none)}}}},
      {"the right is withdrawn while a cover runs: no lock", true,
       {{requestOn, {cover}},
        {withdraw, {tell(false, false, notAllowed)}},
        {coveredOk, {uncover(OffCause::rightRemoved, false), tell(false, false, notAllowed)}}}},
      {"the session ends while a cover runs and the cover succeeds", true,
       {{requestOn, {cover}}, {end, {}}, {coveredOk, {lock, uncover(OffCause::sessionEnd, true)}}, {coveredOk, {}}}},
      {"the session ends while a cover runs and the cover fails", true,
       {{requestOn, {cover}}, {end, {}}, {coveredFailed, {}}}},
      {"on, off, end: the end locks alone", true,
       {{requestOn, {cover}},
        {coveredOk, {logOn, tell(true, true, none)}},
        {requestOff, {uncover(OffCause::device, false), tell(true, false, none)}},
        {end, {lock}}}},
      {"after the local shortcut the device cannot turn it on again", true,
       {{requestOn, {cover}},
        {coveredOk, {logOn, tell(true, true, none)}},
        {localKey, {lock, uncover(OffCause::localKey, true), tell(true, false, endedHere)}},
        {requestOn, {tell(true, false, endedHere)}},
        {withdraw, {tell(false, false, notAllowed)}},
        {grant, {tell(true, false, endedHere)}},
        {requestOn, {tell(true, false, endedHere)}}}},
      {"a curtain that fails while on locks, and the device may ask again", true,
       {{requestOn, {cover}},
        {coveredOk, {logOn, tell(true, true, none)}},
        {curtainFailed, {lock, uncover(OffCause::uncoverableScreen, true), tell(true, false, unavailable)}},
        {requestOn, {cover}}}},
      {"a cover that does not darken locks, and the device may ask again", true,
       {{requestOn, {cover}},
        {{"not darkened", [](PrivacyScreenSession& s) { return s.curtainFailed(OffCause::notDarkened); }},
         {lock, tell(true, false, unavailable)}},
        {requestOn, {cover}}}},
      {"a failed cover can be tried again", true,
       {{requestOn, {cover}}, {coveredFailed, {tell(true, false, unavailable)}}, {requestOn, {cover}}}},
      {"the device's off does not cancel a running cover", true,
       {{requestOn, {cover}}, {requestOff, {tell(true, false, none)}}, {coveredOk, {logOn, tell(true, true, none)}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created once per case and carried through its steps, unlike in the table test, so each step
    // starts from what the earlier ones left.
    PrivacyScreenSession s(c.allowed);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(show(c.steps[i].event.apply(s)), show(c.steps[i].expected)) << "step " << i << ", " << c.steps[i].event.name;
    }
  }
}

TEST(PrivacyScreenSession, StateOfAFreshSession) {
  // Both report the screen as off; without the right the reason is notAllowed, not none.
  EXPECT_EQ(PrivacyScreenSession(true).state(), (Effects{tell(true, false, none)}));
  EXPECT_EQ(PrivacyScreenSession(false).state(), (Effects{tell(false, false, notAllowed)}));
}

TEST(PrivacyScreenSession, EffectsAreEqualByCaseAndPayload) {
  // Equality has to look at the kind of effect and at each part of its payload; the lines below
  // change one part at a time.
  EXPECT_EQ(uncover(OffCause::device, false), uncover(OffCause::device, false));
  EXPECT_NE(uncover(OffCause::device, false), uncover(OffCause::device, true));
  EXPECT_NE(uncover(OffCause::device, false), uncover(OffCause::localKey, false));
  EXPECT_NE(tell(true, false, none), tell(true, false, endedHere));
  EXPECT_NE(lock, refused);
  // The table and the sequences compare descriptions, not effects, so a part missing from this
  // text would be a difference they could not see. That is why cause, lock flag, both tell flags
  // and the reason are spelled out here.
  EXPECT_EQ(uncover(OffCause::rightRemoved, true).description(), "uncover(right-removed, afterLock: true)");
  EXPECT_EQ(tell(false, false, notAllowed).description(), "tell(false, false, not-allowed)");
  EXPECT_EQ(tell(true, true, none).description(), "tell(true, true, none)");
}

}  // namespace
}  // namespace qs

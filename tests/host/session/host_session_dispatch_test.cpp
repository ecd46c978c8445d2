// The dispatch of the device's control messages over a real loopback connection: every kind of
// message with its right held and withheld (what reaches the injector, what the device is told,
// whether it counts as input, what is recorded), the refusal throttle on virtual time, the size
// limits at their boundaries, keyframe pacing, the bit rate adapted from the device's statistics
// and the end of the loop.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kit/base/graphemes.h"
#include "kit/trust/device_right.h"
#include "tests/host/session/dispatch_harness.h"

namespace qs {
namespace {

using namespace std::chrono_literals;
using test::DispatchSession;
using M = ControlMessage;

// All five flags are set. A row of the dispatch table starts from this and clears at most one, so
// a refusal can be traced to the right that was taken away.
constexpr DevicePermissions allRights{true, true, true, true, true};

// Builds the complete message, so rows in the mode `exactly` pin down the wording the device reads
// and not just the kind of message.
ControlMessage refusal(DeviceRight right) {
  std::string text = "Not allowed on this computer: ";
  text += title(right);
  text += ".";
  return ControlMessage(M::Error{std::move(text)});
}

// Copies byte for byte with no terminator added. The length comes from the view, so control bytes
// at the front of a block survive.
Bytes textBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Records what the stream's encoder is asked.
class RecordingEncoder : public VideoEncoder {
 public:
  std::optional<std::string> start(const EncoderSettings&) override { return std::nullopt; }
  void encode(std::shared_ptr<const PixelBuffer>, std::int64_t, std::uint64_t) override {}
  // The two recorders and the two readers take the same lock, so the session may call in from
  // another thread while the test body reads.
  void requestKeyframe() override {
    std::lock_guard guard(lock_);
    ++keyframes_;
  }
  // Keeps the values in call order instead of just the last one, so that a test can also prove
  // that no extra setting was made.
  void setBitrate(double mbps) override {
    std::lock_guard guard(lock_);
    bitrates_.push_back(mbps);
  }
  void refine(std::uint64_t) override {}
  void invalidate() override {}
  double lastEncodeMillis() const override { return 0; }
  double bitrateMbps() const override { return 0; }

  int keyframes() const {
    std::lock_guard guard(lock_);
    return keyframes_;
  }
  // Returns a copy made under the lock; the caller may index and compare it without holding
  // anything.
  std::vector<double> bitrates() const {
    std::lock_guard guard(lock_);
    return bitrates_;
  }

 private:
  mutable std::mutex lock_;
  int keyframes_ = 0;
  std::vector<double> bitrates_;
};

// ---- the dispatch table

// What the device is told in answer to one row's message.
enum class Sent {
  exactly,  // exactly `sent`, in order
  noError,  // any answers of an engine working on its own queue, but no refusal from the dispatch
  unchecked,  // another component's answers
};

// One message, the right taken away, and what must be observed afterwards. `sent` is compared only
// in the mode `exactly`; rows in the other two modes leave it empty and that emptiness claims
// nothing.
struct DispatchRow {
  // Becomes part of the test's name in GoogleTest, so it must be unique within the table and made
  // of letters, digits and underscores.
  const char* name;
  std::variant<ControlMessage, Bytes> input;  // a message, or a plaintext as it is
  std::optional<DeviceRight> withheld;        // every other right is held
  // Compared in every mode, so an empty list is a claim of its own: nothing reached the injector.
  std::vector<std::string> injected;
  Sent mode;
  std::vector<ControlMessage> sent;
  // Whether handling the message moves the session's time of last input to the present.
  bool touchesIdle;
  std::optional<DeviceRight> recorded;  // the right of the one "action.refused" record
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failing row would be shown as raw bytes.
void PrintTo(const DispatchRow& row, std::ostream* out) { *out << row.name; }

// Shared by the row types of this file; the one thing it asks of a row is a `name` usable as a
// test name.
template <typename Row>
std::string rowName(const ::testing::TestParamInfo<Row>& param) {
  return param.param.name;
}

// These strings stand above the table because its rows copy them while it is initialised, and
// initialisation within one file runs in order of definition.
const std::string gestureCall = "gesture " + std::string(rawValue(MacGesture::missionControl));
// Long enough to be dropped for its length alone, which its row needs to show that the length is
// checked before the right.
const std::string longReply(4001, 'r');
// The first byte tells the kind of block: 1 for a file, 2 for a picture. It is joined on
// separately because in a single literal "\x01block" the escape would also take the b, a
// hexadecimal digit, and yield the byte 0x1B.
const std::string fileBlock = std::string(1, '\x01') + "block";
const std::string pictureBlock = std::string(1, '\x02') + "block";

using R = DeviceRight;
// Messages that need a right mostly come in pairs, held and withheld. Those that need none, such
// as Ping or ListWindows, are sent with control withheld, which shows that they pass without it. A
// withheld row that expects neither an answer nor a record describes a silent drop.
const DispatchRow dispatchRows[] = {
    {"KeyHeld", M(M::Key{8, true, KeyModifiers{5}}), std::nullopt, {"key 8 down mods=5"}, Sent::exactly, {}, true,
     std::nullopt},
    {"KeyWithheld", M(M::Key{8, true, {}}), R::control, {}, Sent::exactly, {refusal(R::control)}, false, R::control},
    {"TextHeld", M(M::Text{"hi"}), std::nullopt, {"text \"hi\" down", "text \"hi\" up"}, Sent::exactly, {}, true,
     std::nullopt},
    {"TextWithheld", M(M::Text{"hi"}), R::control, {}, Sent::exactly, {refusal(R::control)}, false, R::control},
    {"MouseButtonHeld", M(M::MouseButton{MouseButton::right, true, 2}), std::nullopt, {"button 1 down clicks=2"},
     Sent::exactly, {}, true, std::nullopt},
    {"MouseButtonWithheld", M(M::MouseButton{MouseButton::left, true, 1}), R::control, {}, Sent::exactly,
     {refusal(R::control)}, false, R::control},
    {"GestureHeld", M(M::Gesture{MacGesture::missionControl}), std::nullopt, {gestureCall}, Sent::exactly, {}, true,
     std::nullopt},
    {"GestureWithheld", M(M::Gesture{MacGesture::missionControl}), R::control, {}, Sent::exactly,
     {refusal(R::control)}, false, R::control},
    {"FocusWindowHeld", M(M::FocusWindow{7}), std::nullopt, {}, Sent::unchecked, {}, true, std::nullopt},
    {"FocusWindowWithheld", M(M::FocusWindow{7}), R::control, {}, Sent::exactly, {refusal(R::control)}, false,
     R::control},
    {"AssistantReplyHeld", M(M::AssistantReply{7, "yes"}), std::nullopt, {}, Sent::unchecked, {}, true, std::nullopt},
    {"AssistantReplyWithheld", M(M::AssistantReply{7, "yes"}), R::control, {}, Sent::exactly, {refusal(R::control)},
     false, R::control},
    // The length rules come before the right: a reply that is dropped anyway is never a refusal.
    {"EmptyAssistantReplyWithheld", M(M::AssistantReply{7, ""}), R::control, {}, Sent::exactly, {}, false,
     std::nullopt},
    {"LongAssistantReplyWithheld", M(M::AssistantReply{7, longReply}), R::control, {}, Sent::exactly, {}, false,
     std::nullopt},
    {"ClipboardHeld", M(M::Clipboard{"copied"}), std::nullopt, {}, Sent::noError, {}, true, std::nullopt},
    {"ClipboardWithheld", M(M::Clipboard{"copied"}), R::clipboard, {}, Sent::exactly, {refusal(R::clipboard)}, false,
     R::clipboard},
    // The right before the size: an oversized text without the right is still a refusal.
    {"OversizedClipboardWithheld", M(M::Clipboard{std::string(262'145, 'c')}), R::clipboard, {}, Sent::exactly,
     {refusal(R::clipboard)}, false, R::clipboard},
    {"Ping", M(M::Ping{77}), std::nullopt, {}, Sent::exactly, {M(M::Pong{77})}, false, std::nullopt},
    {"PingWithoutControl", M(M::Ping{78}), R::control, {}, Sent::exactly, {M(M::Pong{78})}, false, std::nullopt},
    {"ListWindows", M(M::ListWindows{}), R::control, {}, Sent::unchecked, {}, false, std::nullopt},
    {"AssistantRead", M(M::AssistantRead{7}), R::control, {}, Sent::unchecked, {}, false, std::nullopt},
    {"SelectDisplay", M(M::SelectDisplay{"1"}), R::control, {}, Sent::unchecked, {}, false, std::nullopt},
    {"RequestKeyframe", M(M::RequestKeyframe{}), R::control, {}, Sent::exactly, {}, false, std::nullopt},
    {"Stats", M(M::Stats{ClientStats{10, 1, 0, 5.0}}), R::control, {}, Sent::exactly, {}, false, std::nullopt},
    {"EmptyClientCaps", M(M::ClientCaps{{}}), std::nullopt, {}, Sent::exactly, {}, false, std::nullopt},
    // File messages: the right is read without an error message; only an offer is recorded.
    {"FileOfferHeld", M(M::FileOffer{1, "a.txt", 3}), std::nullopt, {}, Sent::noError, {}, true, std::nullopt},
    {"FileOfferWithheld", M(M::FileOffer{1, "a.txt", 3}), R::files, {}, Sent::noError, {}, false, R::files},
    {"FileCancelHeld", M(M::FileCancel{1, "no"}), std::nullopt, {}, Sent::noError, {}, true, std::nullopt},
    {"FileCancelWithheld", M(M::FileCancel{1, "no"}), R::files, {}, Sent::noError, {}, false, std::nullopt},
    {"FileProgressWithheld", M(M::FileProgress{1, 2}), R::files, {}, Sent::noError, {}, false, std::nullopt},
    {"FileBlockHeld", textBytes(fileBlock), std::nullopt, {}, Sent::noError, {}, true, std::nullopt},
    {"FileBlockWithheld", textBytes(fileBlock), R::files, {}, Sent::noError, {}, false, std::nullopt},
    // Pictures: the clipboard right read without any report; the channel refuses by itself.
    {"ClipOfferHeld", M(M::ClipOffer{1, 10, 1, 1, Bytes(32, 1)}), std::nullopt, {}, Sent::noError, {}, true,
     std::nullopt},
    {"ClipOfferWithheld", M(M::ClipOffer{1, 10, 1, 1, Bytes(32, 1)}), R::clipboard, {}, Sent::noError, {}, false,
     std::nullopt},
    {"ClipAcceptHeld", M(M::ClipAccept{1}), std::nullopt, {}, Sent::noError, {}, false, std::nullopt},
    {"PictureBlockHeld", textBytes(pictureBlock), std::nullopt, {}, Sent::noError, {}, true, std::nullopt},
    {"PictureBlockWithheld", textBytes(pictureBlock), R::clipboard, {}, Sent::noError, {}, false, std::nullopt},
    // The state machine refuses, and its refusal is reported like the others.
    {"PrivacyScreenWithheld", M(M::PrivacyScreen{true}), R::privacy, {}, Sent::unchecked, {}, false, R::privacy},
    // What only the host sends, and what does not decode, is dropped without a word.
    {"KeyboardStyle", M(M::KeyboardStyle{"dark"}), std::nullopt, {}, Sent::exactly, {}, false, std::nullopt},
    {"HostToDeviceError", M(M::Error{"x"}), std::nullopt, {}, Sent::exactly, {}, false, std::nullopt},
    {"HostToDevicePermissions", M(M::Permissions{true, true, true, true}), std::nullopt, {}, Sent::exactly, {}, false,
     std::nullopt},
    {"HostToDeviceTextFocus", M(M::TextFocus{true}), std::nullopt, {}, Sent::exactly, {}, false, std::nullopt},
    {"NotJson", textBytes("{\"key\":"), std::nullopt, {}, Sent::exactly, {}, false, std::nullopt},
    {"UnknownCase", textBytes("{\"launch\":{}}"), std::nullopt, {}, Sent::exactly, {}, false, std::nullopt},
    {"EmptyPlaintext", Bytes{}, std::nullopt, {}, Sent::exactly, {}, false, std::nullopt},
};

// The fixture holds no state: a session's rights are fixed by its options, so each row has to
// build its own session in the test body.
class DispatchTable : public ::testing::TestWithParam<DispatchRow> {};

TEST_P(DispatchTable, RightInputAndAnswer) {
  const DispatchRow& row = GetParam();
  DispatchSession::Options options;
  // `with` yields a changed copy, so the shared constant stays complete for the next row.
  options.rights = row.withheld ? allRights.with(*row.withheld, false) : allRights;
  DispatchSession s(options);
  s.advance(2s);  // so that a touch of the idle limit is told apart from the start
  // Read before sending. Virtual time stands still while the message is handled, so the time of
  // last input can be compared with this value for equality instead of within a tolerance.
  const std::uint64_t now = s.harness().queue().now();

  // A message is encoded on the way out like a device's own. Raw bytes skip the encoder, which is
  // the way to deliver blocks, broken JSON and an empty plaintext.
  if (const auto* message = std::get_if<ControlMessage>(&row.input)) {
    s.send(*message);
  } else {
    s.sendPlaintext(std::get<Bytes>(row.input));
  }
  // Must come before the checks below: it waits until the message has been dispatched and returns
  // what the device was sent meanwhile.
  const auto sent = s.sync();

  EXPECT_EQ(s.injector().calls(), row.injected);
  switch (row.mode) {
    case Sent::exactly:
      EXPECT_EQ(sent, row.sent);
      break;
    case Sent::noError:
      // The text after << is evaluated only when the expectation fails, that is, when the message
      // is an Error, so the pointer from `as` is not followed for other kinds.
      for (const auto& message : sent) EXPECT_FALSE(message.is<M::Error>()) << message.as<M::Error>()->value;
      break;
    case Sent::unchecked:
      break;
  }
  // Comparing two booleans checks both directions: a row with false fails if the message does
  // count as input.
  EXPECT_EQ(HostSessionTesting::lastInputMicros(s.session()) == now, row.touchesIdle);
  const auto records = s.records("action.refused");
  if (row.recorded) {
    // An assertion and not an expectation, because the next lines index the first record.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].fields.at("right"), AccessLogValue(rawValue(*row.recorded)));
    EXPECT_EQ(records[0].fields.at("session"), AccessLogValue(s.session().shortID()));
  } else {
    EXPECT_TRUE(records.empty());
  }
  // Holds for every row: neither a refusal nor a plaintext that cannot be decoded ends the
  // session.
  EXPECT_FALSE(s.session().ended());
}

INSTANTIATE_TEST_SUITE_P(EveryKind, DispatchTable, ::testing::ValuesIn(dispatchRows),
                         rowName<DispatchRow>);

// ---- refusals

TEST(DispatchRefusal, ReportedOncePerRightPerTenSeconds) {
  ScopedDiagnosticRecorder lines;
  DispatchSession::Options options;
  // Neither control nor the clipboard is allowed, so two throttles can be watched side by side in
  // one session.
  options.rights = DevicePermissions::viewOnly();
  DispatchSession s(options);
  const M key(M::Key{8, true, {}});
  const M clipboard(M::Clipboard{"x"});

  // Control is refused at 0, 5, 10 and 10.001 s and reported at the first and the last. The
  // clipboard is refused at 5 and 10.001 s and reported at 5 s alone.
  s.send(key);
  EXPECT_EQ(s.sync(), std::vector<M>{refusal(R::control)});
  EXPECT_TRUE(lines.contains("refused: this device may not use control (mouse and keyboard)"));

  s.advance(5s);
  s.send(key);
  s.send(clipboard);  // another right has a throttle of its own
  // One answer for two refused messages: the key, 5 s after its report, stays silent while the
  // clipboard's first refusal is told.
  EXPECT_EQ(s.sync(), std::vector<M>{refusal(R::clipboard)});

  s.advance(5s);  // exactly 10 s after the report: still quiet
  s.send(key);
  EXPECT_TRUE(s.sync().empty());

  // One millisecond past the ten seconds is enough, so the limit is a strict comparison. The
  // silent attempts at 5 and 10 s did not start the period again, or this key would be silent too.
  s.advance(1ms);
  s.send(key);
  s.send(clipboard);  // 5 s after its own report
  EXPECT_EQ(s.sync(), std::vector<M>{refusal(R::control)});

  std::vector<std::string> rights;
  // The records follow the same throttle as the messages: six refused inputs leave three records,
  // in the order of the reports.
  for (const auto& record : s.records("action.refused")) rights.push_back(record.fields.at("right").text());
  EXPECT_EQ(rights, (std::vector<std::string>{"control", "clipboard", "control"}));
  // The throttle silences only the report. An input refused without a word is still kept from the
  // injector.
  EXPECT_TRUE(s.injector().calls().empty());
}

// ---- limits

std::string repeated(std::string_view unit, std::size_t count) {
  std::string out;
  // One family takes 18 bytes, so the longest text here is about 72 kB; reserving it at once
  // avoids growing the string again and again.
  out.reserve(unit.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// A family: five code points joined into one user-perceived character.
constexpr std::string_view family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";

struct TextRow {
  const char* name;
  // Counted as the user perceives them. With the family as unit, 4000 characters are 20,000 code
  // points and 72,000 bytes, so a limit counted in either of those would fail the rows.
  std::size_t characters;
  std::size_t pieces;  // 0: dropped
};

void PrintTo(const TextRow& row, std::ostream* out) { *out << row.name; }

class TypedText : public ::testing::TestWithParam<TextRow> {};

TEST_P(TypedText, CutIntoPiecesOfTwentyCharactersUpToFourThousand) {
  const TextRow& row = GetParam();
  DispatchSession s;
  s.advance(2s);
  const std::string text = repeated(family, row.characters);
  s.send(M(M::Text{text}));
  // The device hears nothing in either case, neither when the text is typed nor when it is dropped
  // for its length.
  EXPECT_TRUE(s.sync().empty());

  // Every piece is one press and one release of the same text; joined, the pieces are the text.
  const auto calls = s.injector().calls();
  // Guards the indexing below. For 4000 characters it asks for 400 calls, and for a dropped text
  // it asks for none.
  ASSERT_EQ(calls.size(), 2 * row.pieces);
  std::string joined;
  for (std::size_t i = 0; i < row.pieces; ++i) {
    const std::string& down = calls[2 * i];
    const std::string& up = calls[2 * i + 1];
    // Asserted first because the arithmetic on the next line relies on this ending.
    ASSERT_EQ(down.substr(down.size() - 5), " down");
    // Strips the six characters `text "` in front and the six characters `" down` behind. For
    // `text "hi" down`, 14 characters long, 14 - 6 - 6 leaves the 2 of `hi`.
    const std::string piece = down.substr(6, down.size() - 6 - 6);
    EXPECT_EQ(up, "text \"" + piece + "\" up");
    // Every piece but the last is full. 41 characters make 20, 20 and 41 - 20 * 2 = 1; 4000 make
    // 200 pieces, the last one also full. A cut inside a family would upset the count.
    EXPECT_EQ(graphemeCount(piece), i + 1 < row.pieces ? 20u : row.characters - 20 * (row.pieces - 1));
    joined += piece;
  }
  if (row.pieces > 0) {
    EXPECT_EQ(joined, text);
  }
  // A dropped text still counts as input.
  EXPECT_EQ(HostSessionTesting::lastInputMicros(s.session()), s.harness().queue().now());
}

// 4000 is the last length accepted. One more character drops the whole text; it is not shortened
// to fit.
INSTANTIATE_TEST_SUITE_P(Lengths, TypedText,
                         ::testing::Values(TextRow{"One", 1, 1}, TextRow{"FortyOne", 41, 3},
                                           TextRow{"FourThousand", 4000, 200}, TextRow{"FourThousandOne", 4001, 0}),
                         rowName<TextRow>);

TEST(DispatchLimits, ClipboardTextUpTo262144BytesIsTakenLongerIsDropped) {
  for (const bool over : {false, true}) {
    SCOPED_TRACE(over ? "262,145 bytes" : "262,144 bytes");
    // A new session for each length: the pasteboard must start empty, or the text of the first
    // pass would be found in the second.
    DispatchSession s;
    s.advance(2s);
    // Two bytes per character: a count of characters would take both.
    std::string text = repeated("\xC3\xA9", 131'072);
    // 131,072 characters of two bytes are exactly 262,144 bytes; this single byte takes the text
    // just over the limit.
    if (over) text += "a";
    s.send(M(M::Clipboard{text}));
    EXPECT_TRUE(s.sync().empty());
    // Holds for both lengths: a text that is dropped for its size still counts as input.
    EXPECT_EQ(HostSessionTesting::lastInputMicros(s.session()), s.harness().queue().now());
    // The write arrives later, on another queue, hence the wait. For the oversized text there is
    // no write to wait for, so `over` satisfies the condition by itself.
    s.harness().pumpUntil([&] { return s.harness().stores().pasteboard->text().has_value() || over; });
    s.harness().main().runReady();
    const auto written = s.harness().stores().pasteboard->text();
    if (over) {
      EXPECT_FALSE(written.has_value());
    } else {
      EXPECT_EQ(written, text);
    }
  }
}

TEST(DispatchLimits, KeyframeRequestsAreHonouredAtMostOncePerTenthOfASecond) {
  DispatchSession s;
  auto encoder = std::make_shared<RecordingEncoder>();
  // The encoder has to belong to a running stream for requests to reach it. The two rates are
  // equal because they play no part here.
  HostSessionTesting::setStream(s.session(), encoder, 10, 10);
  const M request(M::RequestKeyframe{});
  // Each entry is the wait since the previous step and the total expected after it. The requests
  // fall at 0, 50, 150, 250 and 251 ms, and those at 0, 150 and 251 are honoured. An ignored
  // request does not restart the tenth of a second.
  const std::pair<std::chrono::milliseconds, int> steps[] = {
      {0ms, 1},    // honoured
      {50ms, 1},   // 50 ms after it
      {100ms, 2},  // 150 ms after the honoured one, 100 ms after the ignored one
      {100ms, 2},  // exactly 0.1 s
      {1ms, 3},
  };
  for (const auto& [wait, expected] : steps) {
    s.advance(wait);
    s.send(request);
    EXPECT_TRUE(s.sync().empty());
    EXPECT_EQ(encoder->keyframes(), expected) << "after " << wait.count() << " ms";
  }
}

// ---- the bit rate from the device's statistics

struct StatsRow {
  const char* name;
  bool streaming;
  // The rate in force before the message; the change is worked out from here. From 10, a loss of 5
  // % gives 8 and a loss of 0.1 % gives 10.5.
  double current;
  // The ceiling, which wins even over the floor of two: a request of 1.5 brings a rate of 10 down
  // to 1.5 although the loss is low.
  double requested;
  double loss;
  std::optional<double> set;  // absent: the encoder is not touched
};

void PrintTo(const StatsRow& row, std::ostream* out) { *out << row.name; }

// Neither value may move the rate. NaN compares false with both thresholds, but infinity lies
// above the upper one and would pass for a high loss if it were not rejected.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// FloorOfTwo: four fifths of 2.2 is 1.76, which is lifted to 2. StepOfAtMostFiveHundredthsIgnored:
// the raise to 10.5 is cut to the request of 10.04, and the remaining step of 0.04 is too small to
// set.
const StatsRow statsRows[] = {
    {"HighLossLowers", true, 10, 30, 5.0, 8.0},
    {"LowLossRaises", true, 10, 30, 0.1, 10.5},
    {"RaiseCutToTheRequest", true, 10, 10, 0.1, std::nullopt},
    {"ThreePercentExactlyKeeps", true, 10, 30, 3.0, std::nullopt},
    {"HalfAPercentExactlyKeeps", true, 10, 30, 0.5, std::nullopt},
    {"FloorOfTwo", true, 2.2, 30, 50.0, 2.0},
    {"RequestBelowTwoCaps", true, 10, 1.5, 0.1, 1.5},
    {"StepOfAtMostFiveHundredthsIgnored", true, 10, 10.04, 0.1, std::nullopt},
    {"NotANumber", true, 10, 30, nan, std::nullopt},
    {"Infinite", true, 10, 30, infinity, std::nullopt},
    {"NoStream", false, 10, 30, 5.0, std::nullopt},
};

class StatsTable : public ::testing::TestWithParam<StatsRow> {};

TEST_P(StatsTable, AdaptsTheEncodersBitRate) {
  const StatsRow& row = GetParam();
  DispatchSession s;
  auto encoder = std::make_shared<RecordingEncoder>();
  // Takes the requested rate before the current one, the reverse of the order of the row's fields.
  if (row.streaming) HostSessionTesting::setStream(s.session(), encoder, row.requested, row.current);
  if (std::isfinite(row.loss)) {
    s.send(M(M::Stats{ClientStats{100, 1, 0, row.loss}}));
    // Besides showing that statistics get no answer, this waits until they have been handled; the
    // encoder may be read only after that.
    EXPECT_TRUE(s.sync().empty());
  } else {
    // JSON cannot carry it; the message as the decoder would hand it on.
    HostSessionTesting::handle(s.session(), M(M::Stats{ClientStats{100, 1, 0, row.loss}}));
  }
  if (row.set) {
    ASSERT_EQ(encoder->bitrates().size(), 1u);
    EXPECT_DOUBLE_EQ(encoder->bitrates()[0], *row.set);
    // The session's own figure has to follow the encoder, because the next statistics are applied
    // to it.
    EXPECT_DOUBLE_EQ(HostSessionTesting::currentBitrate(s.session()), *row.set);
  } else {
    EXPECT_TRUE(encoder->bitrates().empty());
    if (row.streaming) {
      // A change that is not set must leave the session's figure alone too, or it would drift away
      // from what the encoder really uses.
      EXPECT_DOUBLE_EQ(HostSessionTesting::currentBitrate(s.session()), row.current);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, StatsTable, ::testing::ValuesIn(statsRows),
                         rowName<StatsRow>);

TEST(DispatchStats, RepeatedLossesWalkDownToTheFloor) {
  DispatchSession s;
  auto encoder = std::make_shared<RecordingEncoder>();
  HostSessionTesting::setStream(s.session(), encoder, 30, 5);
  // Six reports at the same virtual time: the steps are not paced by the clock, so each report is
  // judged by itself.
  for (int i = 0; i < 6; ++i) s.send(M(M::Stats{ClientStats{100, 10, 0, 10.0}}));
  EXPECT_TRUE(s.sync().empty());
  // 5 → 4 → 3.2 → 2.56 → 2.048 → 2 (a step of 0.048, too small to set) → 2.
  const std::vector<double> expected{4.0, 3.2, 2.56, 2.048};
  // Four settings for six reports. The last two aim at the floor from 2.048, a step within the
  // ignored 0.05, so 2.048 remains the last value the encoder is given.
  ASSERT_EQ(encoder->bitrates().size(), expected.size());
  // Repeated multiplication of such fractions is not exact in binary, hence the tolerance.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(encoder->bitrates()[i], expected[i], 1e-9);
}

// ---- the device's capabilities

struct CapsRow {
  const char* name;
  std::vector<std::string> words;
  bool curtainCovers;
  // Whether a PrivacyState follows the row's list. It takes both the word in the list and a
  // curtain able to cover the screen.
  bool privacyTold;
  bool picturesOn;
};

void PrintTo(const CapsRow& row, std::ostream* out) { *out << row.name; }

const CapsRow capsRows[] = {
    {"PrivacyScreenWhereTheCurtainCovers", {"privacyScreen"}, true, true, false},
    {"PrivacyScreenWhereItCannot", {"privacyScreen"}, false, false, false},
    {"NotAskedFor", {"files", "relayConfig"}, true, false, false},
    {"PicturesOn", {"clipImage"}, true, false, true},
    {"Everything", {"files", "relayConfig", "displays", "clipImage", "privacyScreen"}, true, true, true},
};

class ClientCaps : public ::testing::TestWithParam<CapsRow> {};

TEST_P(ClientCaps, EachListSetsEveryFlagAgain) {
  const CapsRow& row = GetParam();
  DispatchSession::Options options;
  options.rights = allRights;
  // The curtain must be replaced before the session is built from these services. The row is
  // captured by reference, which is sound because the parameter outlives the session.
  options.harness.adjustServices = [&row](HostSession::Services& services) {
    auto curtain = std::make_shared<FakePrivacyCurtain>();
    curtain->coverable = row.curtainCovers;
    services.curtain = curtain;
  };
  DispatchSession s(options);
  // A first list with everything, which the row's list replaces.
  s.send(M(M::ClientCaps{{"clipImage", "privacyScreen"}}));
  // The answers to the first list are thrown away here; a PrivacyState among them would otherwise
  // be counted for the row.
  s.sync();

  s.send(M(M::ClientCaps{row.words}));
  const auto sent = s.sync();
  std::vector<M> told;
  for (const auto& message : sent) {
    if (message.is<M::PrivacyState>()) told.push_back(message);
  }
  if (row.privacyTold) {
    // Expected although the first list already held the same word: the state is told after each
    // list that asks for it.
    EXPECT_EQ(told, std::vector<M>{M(M::PrivacyState{true, false, ""})});
  } else {
    EXPECT_TRUE(told.empty());
  }
  EXPECT_EQ(HostSessionTesting::picturesEnabled(s.session()), row.picturesOn);
  for (const auto& message : sent) EXPECT_FALSE(message.is<M::Error>());
}

INSTANTIATE_TEST_SUITE_P(Rows, ClientCaps, ::testing::ValuesIn(capsRows), rowName<CapsRow>);

// ---- start and stop, and the end of the loop

TEST(DispatchStart, WritesTheRequestAndResetsTheRestartCount) {
  ScopedDiagnosticRecorder lines;
  DispatchSession s;
  // Any value but zero would do; it makes the reset by Start visible.
  HostSessionTesting::setCaptureRestarts(s.session(), 3);
  StreamRequest request;
  request.viewportPixelWidth = 1170;
  request.viewportPixelHeight = 2532;
  request.fps = 60;
  request.bitrateMbps = 20;
  request.codec = VideoCodec::h264;
  request.displayMode = DisplayMode::extendedVirtual;
  s.advance(2s);
  s.send(M(M::Start{request}));
  s.sync();
  EXPECT_TRUE(lines.contains("start request: 1170x2532 60fps extendedVirtual h264"));
  EXPECT_EQ(HostSessionTesting::captureRestarts(s.session()), 0);
  // Start is not input: two seconds have passed and the time of last input still lies before the
  // present.
  EXPECT_LT(HostSessionTesting::lastInputMicros(s.session()), s.harness().queue().now());
}

struct EndRow {
  const char* name;
  bool stop;  // else a frame that does not open
  // Absent is not the same as empty here: a stop by the device ends the session with no message at
  // all.
  std::optional<std::string> message;
  SessionEndCause cause;
};

void PrintTo(const EndRow& row, std::ostream* out) { *out << row.name; }

class DispatchEnd : public ::testing::TestWithParam<EndRow> {};

TEST_P(DispatchEnd, EndsTheSession) {
  const EndRow& row = GetParam();
  DispatchSession s;
  // A valid message goes first, so the ending is shown on a connection that has already carried
  // traffic.
  s.send(M(M::Ping{1000}));
  if (row.stop) {
    s.send(M(M::Stop{}));
  } else {
    // Goes out as a raw frame instead of an encrypted message, so it fails when the host tries to
    // open it, before any decoding.
    s.sendFrame(Bytes(40, 0x5A));
  }
  ASSERT_TRUE(s.harness().pumpUntil([&] { return !s.harness().eventsOf<HostSession::Ended>().empty(); }));
  const auto ended = s.harness().eventsOf<HostSession::Ended>();
  // The end is announced once, whichever way it came about.
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].message, row.message);
  EXPECT_EQ(ended[0].cause, row.cause);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, DispatchEnd,
    ::testing::Values(EndRow{"Stop", true, std::nullopt, SessionEndCause::device},
                      EndRow{"FrameThatDoesNotOpen", false, std::string("Client disconnected"),
                             SessionEndCause::connectionLost}),
    rowName<EndRow>);

}  // namespace
}  // namespace qs

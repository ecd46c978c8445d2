// The clipboard between the device and this computer over a real loopback connection: the device's
// text written here and never echoed back, what is never offered (marked types, text over the
// limit, pictures the device did not ask for), text before a picture, pictures both ways with the
// device's own picture channel, and the session's own writes not taken for a change.
#include <gtest/gtest.h>

#include <map>

#include "kit/transfer/clip_image_channel.h"
#include "tests/host/session/effects_harness.h"

namespace qs {
namespace {

using namespace std::chrono_literals;
using test::EffectsSession;
using test::messagesOf;
using test::notePng;
using test::RuleConverter;
using M = ControlMessage;

constexpr DevicePermissions allRights{true, true, true, true, true};
constexpr DevicePermissions withoutClipboard{true, false, true, true, true};
constexpr const char* textType = FakePasteboard::textType;
const std::string pictureBytes = "a picture of forty bytes or so, padded out";

EffectsSession::Options clipboardOptions(std::vector<std::string> caps = {"clipImage"}) {
  EffectsSession::Options options;
  options.rights = allRights;
  options.caps = std::move(caps);
  return options;
}

Bytes bytes(std::string_view text) { return RuleConverter::bytes(text); }

// Another program puts these contents on the clipboard; the housekeeping then looks, and whatever
// the session does about it (reading on the main thread, converting on the pictures queue) runs.
std::vector<ControlMessage> copyHere(EffectsSession& s, std::map<std::string, Bytes> contents) {
  s.pasteboard().setFromOtherProgram(std::move(contents));
  s.onQueue([](HostSession& session) { HostSessionTesting::checkPasteboard(session); });
  s.picturesQueue().runReady();
  s.settle();
  return s.sync();
}

TEST(Clipboard, TheDevicesTextIsWrittenHereAndNeverOfferedBack) {
  EffectsSession s(clipboardOptions());
  s.send(M(M::Clipboard{"from the phone"}));
  s.sync();
  s.settle();
  EXPECT_EQ(s.pasteboard().text(), "from the phone");

  // The same text copied here again, now or later, is not sent; any other text is.
  EXPECT_TRUE(copyHere(s, {{textType, bytes("from the phone")}}).empty());
  EXPECT_EQ(messagesOf<M::Clipboard>(copyHere(s, {{textType, bytes("from here")}})),
            std::vector{M::Clipboard{"from here"}});
  EXPECT_TRUE(copyHere(s, {{textType, bytes("from the phone")}}).empty());
}

struct OfferRow {
  const char* name;
  std::vector<std::string> caps;
  std::map<std::string, Bytes> contents;
  std::optional<std::string> text;  // the clipboard message sent
  bool picture;                     // a picture offered
};

void PrintTo(const OfferRow& row, std::ostream* out) { *out << row.name; }

const std::string longestText(262'144, 'x');
const std::string tooLongText(262'145, 'x');
const std::vector<std::string> pictureCaps{"clipImage"};
const std::vector<std::string> noCaps{};

const OfferRow offerRows[] = {
    {"Text", pictureCaps, {{textType, bytes("plain")}}, "plain", false},
    {"TextAtTheLimit", pictureCaps, {{textType, bytes(longestText)}}, longestText, false},
    {"TextOverTheLimit", pictureCaps, {{textType, bytes(tooLongText)}}, std::nullopt, false},
    {"TextOverTheLimitNextToAPicture", pictureCaps,
     {{textType, bytes(tooLongText)}, {"image/png", bytes(pictureBytes)}}, std::nullopt, false},
    {"TextBeforeAPicture", pictureCaps, {{textType, bytes("both")}, {"image/png", bytes(pictureBytes)}}, "both", false},
    {"Picture", pictureCaps, {{"image/png", bytes(pictureBytes)}}, std::nullopt, true},
    {"TiffPicture", pictureCaps, {{"image/tiff", bytes(pictureBytes)}}, std::nullopt, true},
    {"PictureTheDeviceDidNotAskFor", noCaps, {{"image/png", bytes(pictureBytes)}}, std::nullopt, false},
    {"EmptyPicture", pictureCaps, {{"image/png", Bytes{}}}, std::nullopt, false},
    {"Concealed", pictureCaps, {{textType, bytes("secret")}, {"org.nspasteboard.ConcealedType", {}}}, std::nullopt,
     false},
    {"Transient", pictureCaps, {{textType, bytes("passing")}, {"org.nspasteboard.TransientType", {}}}, std::nullopt,
     false},
    {"PasswordManager", pictureCaps, {{textType, bytes("secret")}, {"com.agilebits.onepassword", {}}}, std::nullopt,
     false},
    {"PasswordManagerHint", pictureCaps, {{textType, bytes("secret")}, {"x-kde-passwordManagerHint", bytes("secret")}},
     std::nullopt, false},
    {"ConcealedPicture", pictureCaps, {{"image/png", bytes(pictureBytes)}, {"org.nspasteboard.ConcealedType", {}}},
     std::nullopt, false},
};

class ClipboardOffer : public ::testing::TestWithParam<OfferRow> {};

TEST_P(ClipboardOffer, OffersWhatTheRulesAllow) {
  const OfferRow& row = GetParam();
  EffectsSession s(clipboardOptions(row.caps));
  const auto sent = copyHere(s, row.contents);
  const auto texts = messagesOf<M::Clipboard>(sent);
  const auto offers = messagesOf<M::ClipOffer>(sent);
  if (row.text) {
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].value, *row.text);
  } else {
    EXPECT_TRUE(texts.empty());
  }
  ASSERT_EQ(offers.size(), row.picture ? 1u : 0u);
  if (row.picture) {
    EXPECT_EQ(offers[0].size, notePng("converted").size());
    EXPECT_EQ(offers[0].width, 4);
    EXPECT_EQ(offers[0].height, 3);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ClipboardOffer, ::testing::ValuesIn(offerRows),
                         [](const ::testing::TestParamInfo<OfferRow>& row) { return std::string(row.param.name); });

TEST(Clipboard, APictureThatCannotBeConvertedIsReportedNotOffered) {
  ScopedDiagnosticRecorder lines;
  EffectsSession s(clipboardOptions());
  EXPECT_TRUE(copyHere(s, {{"image/png", bytes("NOT a picture at all, though long enough")}}).empty());
  EXPECT_TRUE(lines.contains("clipboard picture not sent: not-an-image"));
  s.harness().main().runReady();
  EXPECT_EQ(s.harness().eventsOf<ClipImageChannel::Event>().size(), 1u);
}

TEST(Clipboard, AChangeSeenWithoutTheRightIsNeverOfferedLater) {
  EffectsSession s(clipboardOptions());
  s.onQueue([](HostSession& session) { session.rightsChanged(withoutClipboard); });
  s.sync();
  EXPECT_TRUE(copyHere(s, {{textType, bytes("while not allowed")}}).empty());

  s.onQueue([](HostSession& session) { session.rightsChanged(allRights); });
  s.sync();
  s.onQueue([](HostSession& session) { HostSessionTesting::checkPasteboard(session); });
  EXPECT_TRUE(s.sync().empty());
  EXPECT_EQ(messagesOf<M::Clipboard>(copyHere(s, {{textType, bytes("allowed again")}})),
            std::vector{M::Clipboard{"allowed again"}});
}

// The device's own picture channel, its packets carried by the test device.
class DevicePictures {
 public:
  explicit DevicePictures(EffectsSession& s) : s_(s) { channel_.setEnabled(true); }

  void offer(const Bytes& png) {
    EXPECT_FALSE(channel_.offer(png, 4, 3, 0).has_value());
    flush();
  }
  // Offers and sends every block, up to the host checking the picture.
  void deliver(const Bytes& png) {
    offer(png);
    exchange();  // the host accepts; the blocks go
    exchange();  // the host has every block and hands the picture on
  }
  // Hands the host's picture messages to the channel and sends what it answers; the others are
  // returned.
  std::vector<ControlMessage> exchange() {
    std::vector<ControlMessage> others;
    for (auto& message : s_.sync()) {
      if (message.as<M::ClipAccept>() || message.as<M::ClipProgress>() || message.as<M::ClipDone>() ||
          message.as<M::ClipCancel>()) {
        channel_.handle(message, 0);
        answers_.push_back(message);
      } else {
        others.push_back(message);
      }
    }
    flush();
    return others;
  }
  const std::vector<ControlMessage>& answers() const { return answers_; }

 private:
  void flush() {
    for (auto& packet : out_) {
      if (const auto* message = std::get_if<ControlMessage>(&packet)) {
        s_.send(*message);
      } else {
        s_.dispatch().sendPlaintext(std::get<Bytes>(packet));
      }
    }
    out_.clear();
  }

  EffectsSession& s_;
  std::vector<ClipImageChannel::Packet> out_;
  ClipImageChannel channel_{ClipImageChannel::Role::device,
                            [this](ClipImageChannel::Packet packet) { out_.push_back(std::move(packet)); },
                            [](std::uint32_t, Bytes, std::int64_t, std::int64_t) {},
                            [](const ClipImageChannel::Event&) {}};
  std::vector<ControlMessage> answers_;
};

TEST(ClipboardRefusal, APictureOfferedWithoutTheRightIsReportedAsARefusalThrottled) {
  ScopedDiagnosticRecorder lines;
  auto options = clipboardOptions();
  options.rights = withoutClipboard;
  EffectsSession s(options);
  DevicePictures device(s);
  const std::string line = "refused: this device may not use clipboard";
  const auto offerAndCountLines = [&] {
    device.offer(notePng("from the phone"));
    device.exchange();
    return lines.with(line).size();
  };

  EXPECT_EQ(offerAndCountLines(), 1u);
  s.advance(10s);  // within the throttle: refused again, reported once
  EXPECT_EQ(offerAndCountLines(), 1u);
  s.advance(1ms);
  EXPECT_EQ(offerAndCountLines(), 2u);

  const auto cancels = messagesOf<M::ClipCancel>(device.answers());
  ASSERT_EQ(cancels.size(), 3u);
  for (const auto& cancel : cancels) EXPECT_EQ(cancel.reason, "not-allowed");
  const auto records = s.records("action.refused");
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) EXPECT_EQ(record.fields.at("right"), AccessLogValue("clipboard"));
  EXPECT_TRUE(s.pasteboard().writes.empty());
}

struct DeliveryRow {
  const char* name;
  Bytes png;
  bool withdrawRight;  // the clipboard right is taken away while the picture is being checked
  bool written;
};

void PrintTo(const DeliveryRow& row, std::ostream* out) { *out << row.name; }

const DeliveryRow deliveryRows[] = {
    {"Written", notePng("from the phone"), false, true},
    {"FailsTheCheck", notePng("BAD"), false, false},
    {"RightWithdrawnMeanwhile", notePng("from the phone"), true, false},
};

class ClipboardDelivery : public ::testing::TestWithParam<DeliveryRow> {};

TEST_P(ClipboardDelivery, OnlyACheckedPictureReachesTheClipboardAndOnlyWhileAllowed) {
  const DeliveryRow& row = GetParam();
  EffectsSession s(clipboardOptions());
  DevicePictures device(s);
  device.offer(row.png);
  device.exchange();  // the host accepts; the blocks go
  device.exchange();  // the host has every block and checks the picture on the pictures queue
  ASSERT_EQ(s.picturesQueue().pendingCount(), 1u);
  if (row.withdrawRight) s.onQueue([](HostSession& session) { session.rightsChanged(withoutClipboard); });
  s.picturesQueue().runReady();
  s.settle();
  device.exchange();

  if (row.written) {
    ASSERT_EQ(s.pasteboard().writes.size(), 1u);
    EXPECT_EQ(s.pasteboard().writes[0].type, "image/png");
    EXPECT_EQ(s.pasteboard().writes[0].bytes, notePng("clean"));
    EXPECT_EQ(messagesOf<M::ClipDone>(device.answers()).size(), 1u);
    // The session's own write is no change to offer back to the device.
    s.onQueue([](HostSession& session) { HostSessionTesting::checkPasteboard(session); });
    s.picturesQueue().runReady();
    s.settle();
    EXPECT_TRUE(messagesOf<M::ClipOffer>(s.sync()).empty());
  } else {
    EXPECT_TRUE(s.pasteboard().writes.empty());
    EXPECT_TRUE(messagesOf<M::ClipDone>(device.answers()).empty());
    EXPECT_EQ(messagesOf<M::ClipCancel>(device.answers()).size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ClipboardDelivery, ::testing::ValuesIn(deliveryRows),
                         [](const ::testing::TestParamInfo<DeliveryRow>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace qs

namespace qs {
namespace {

// A device that finishes one picture and offers the next at once keeps one job on the shared
// pictures queue; what it replaced never reaches the clipboard.
TEST(ClipboardDeliveryQueue, ANewerOfferSupersedesAQueuedDeliveryBeforeItDecodes) {
  EffectsSession s(clipboardOptions());
  DevicePictures device(s);
  device.deliver(notePng("first"));
  ASSERT_EQ(s.picturesQueue().pendingCount(), 1u);
  device.deliver(notePng("second"));
  device.deliver(notePng("third"));
  EXPECT_EQ(s.picturesQueue().pendingCount(), 1u) << "one job per session";

  for (int i = 0; i < 5 && s.picturesQueue().pendingCount() > 0; ++i) {
    s.picturesQueue().runReady();
    s.settle();
  }
  device.exchange();
  ASSERT_EQ(s.pasteboard().writes.size(), 1u);
  EXPECT_EQ(s.pasteboard().writes[0].bytes, notePng("clean"));
  // Only the last picture is confirmed; the device's channel dropped the others when it offered anew.
  EXPECT_EQ(messagesOf<M::ClipDone>(device.answers()).size(), 1u);
}

TEST(ClipboardDeliveryQueue, APictureSupersededWhileDecodingIsNotWritten) {
  EffectsSession s(clipboardOptions());
  DevicePictures device(s);
  device.deliver(notePng("first"));
  s.picturesQueue().runReady();  // decoded; the clipboard write waits for the main thread
  // The device's next offer is handled before the main thread gets to the write.
  s.harness().queue().post([session = s.harness().session()] {
    HostSessionTesting::handle(*session, M(M::ClipOffer{3, 100, 4, 3, Bytes(32, 1)}));
  });
  s.harness().queue().runReady();
  s.settle();
  EXPECT_TRUE(s.pasteboard().writes.empty());
  device.exchange();
  EXPECT_TRUE(messagesOf<M::ClipDone>(device.answers()).empty());
}

// The device that takes over from another on this computer shares the pictures queue and the
// clipboard with it: what the first session left on the queue never writes once that session ended,
// and never keeps the next session's picture from being written and confirmed.
struct FollowingRow {
  const char* name;
  bool decoded;  // the first session's picture was decoded and waits for the main thread to write it
  SessionEndCause cause;
};

void PrintTo(const FollowingRow& row, std::ostream* out) { *out << row.name; }

const FollowingRow followingRows[] = {
    {"QueuedWhenTakenOver", false, SessionEndCause::takenOver},
    {"DecodedWhenTakenOver", true, SessionEndCause::takenOver},
    {"QueuedWhenStopped", false, SessionEndCause::device},
};

class ClipboardDeliveryAfterAnotherSession : public ::testing::TestWithParam<FollowingRow> {};

TEST_P(ClipboardDeliveryAfterAnotherSession, OnlyTheLaterSessionsPictureIsWritten) {
  const FollowingRow& row = GetParam();
  EffectsSession first(clipboardOptions());
  DevicePictures firstDevice(first);
  firstDevice.deliver(notePng("from the first phone"));
  ASSERT_EQ(first.picturesQueue().pendingCount(), 1u);
  if (row.decoded) first.picturesQueue().runReady();

  // The end is handled on the host queue before the main thread gets to anything the first session
  // left there.
  first.harness().queue().post([session = first.harness().session(), cause = row.cause] {
    session->end(std::nullopt, std::nullopt, cause);
  });
  first.harness().queue().runReady();

  auto options = clipboardOptions();
  options.sharesPicturesWith = &first;
  EffectsSession second(options);
  DevicePictures secondDevice(second);
  secondDevice.deliver(notePng("from the second phone"));

  for (int i = 0; i < 5 && second.picturesQueue().pendingCount() > 0; ++i) {
    second.picturesQueue().runReady();
    first.settle();
    second.settle();
  }
  first.settle();
  second.settle();
  secondDevice.exchange();

  EXPECT_EQ(second.picturesQueue().pendingCount(), 0u);
  EXPECT_EQ(second.pasteboard().writes.size(), 1u) << "the second session's picture only";
  EXPECT_EQ(messagesOf<M::ClipDone>(secondDevice.answers()).size(), 1u);
  EXPECT_TRUE(messagesOf<M::ClipCancel>(secondDevice.answers()).empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, ClipboardDeliveryAfterAnotherSession, ::testing::ValuesIn(followingRows),
                         [](const ::testing::TestParamInfo<FollowingRow>& row) { return std::string(row.param.name); });

// A conversion under way on the shared pictures queue asks whether it is still wanted: a newer offer
// from its device, or the end of its session, makes it give way at once, and a device that takes
// over then has its picture converted, written and confirmed.
struct GiveWayRow {
  const char* name;
  bool sessionEnds;  // else the device offers its next picture
};

void PrintTo(const GiveWayRow& row, std::ostream* out) { *out << row.name; }

const GiveWayRow giveWayRows[] = {{"SupersededByANewerOffer", false}, {"TheSessionEnded", true}};

class ClipboardConversionUnderWay : public ::testing::TestWithParam<GiveWayRow> {};

TEST_P(ClipboardConversionUnderWay, GivesWay) {
  const GiveWayRow& row = GetParam();
  EffectsSession first(clipboardOptions());
  DevicePictures firstDevice(first);
  firstDevice.deliver(notePng("SLOW"));
  ASSERT_EQ(first.picturesQueue().pendingCount(), 1u);
  const auto converter = first.doubles().converter;
  converter->midway = [&first, &row] {
    first.harness().queue().post([session = first.harness().session(), &row] {
      if (row.sessionEnds) {
        session->end(std::nullopt, std::nullopt, SessionEndCause::takenOver);
      } else {
        HostSessionTesting::handle(*session, M(M::ClipOffer{3, 100, 4, 3, Bytes(32, 1)}));
      }
    });
    first.harness().queue().runReady();
  };
  first.picturesQueue().runReady();
  EXPECT_EQ(converter->askedToGiveWay, std::vector<bool>{true});
  first.settle();
  EXPECT_TRUE(first.pasteboard().writes.empty());
  if (!row.sessionEnds) return;

  auto options = clipboardOptions();
  options.sharesPicturesWith = &first;
  EffectsSession second(options);
  DevicePictures secondDevice(second);
  secondDevice.deliver(notePng("from the second phone"));
  second.picturesQueue().runReady();
  first.settle();
  second.settle();
  secondDevice.exchange();
  EXPECT_EQ(second.pasteboard().writes.size(), 1u);
  EXPECT_EQ(messagesOf<M::ClipDone>(secondDevice.answers()).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Rows, ClipboardConversionUnderWay, ::testing::ValuesIn(giveWayRows),
                         [](const ::testing::TestParamInfo<GiveWayRow>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace qs

/*
 * Exercises two test doubles, a capturer and a privacy curtain, so that tests built on them can
 * rely on their rules. The capturer tests queue starts and pictures on a manual executor and then
 * call runReady(), so what happens between the call and its queued task is under the test's
 * control. The curtain test needs no executor and checks its results right after the calls.
 */
#include "tests/support/fake_capturer.h"

#include <gtest/gtest.h>

#include "tests/support/fake_privacy_curtain.h"
#include "tests/support/manual_executor.h"

namespace qs {
namespace {

TEST(FakeCapturer, DeliversRealPicturesOnlyWhileRunning) {
  auto executor = std::make_shared<ManualExecutor>();
  FakeCapturer capturer(executor);
  std::vector<std::shared_ptr<const PixelBuffer>> pictures;
  capturer.setOnVideo([&](std::shared_ptr<const PixelBuffer> p, std::int64_t, std::uint64_t) { pictures.push_back(p); });
  CaptureConfiguration configuration;
  configuration.width = 320;
  configuration.height = 200;
  // The outer optional tells whether the callback ran at all, the inner one carries its error; a
  // present outer with an empty inner is a successful start.
  std::optional<std::optional<CaptureError>> outcome;
  capturer.start(7, configuration, true, [&](std::optional<CaptureError> e) { outcome = e; });
  EXPECT_FALSE(outcome) << "the outcome came inside start()";
  executor->runReady();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
  EXPECT_TRUE(capturer.excluding());

  capturer.deliverPicture();
  capturer.deliverPicture();
  executor->runReady();
  ASSERT_EQ(pictures.size(), 2u);
  const PixelBuffer& second = *pictures[1];
  EXPECT_EQ(second.width, 320);
  // Rows are 320 * 4 = 1280 bytes, so the block's first pixel lies at 32 * 1280 + 32 * 4 = 41088.
  // Pictures count from 0, so the second one has blockColour(1), red 93, green 171, blue 157,
  // stored blue first.
  const std::uint8_t* px = second.data + FakeCapturer::blockY * second.bytesPerRow + FakeCapturer::blockX * 4;
  const auto colour = FakeCapturer::blockColour(1);
  EXPECT_EQ(px[0], colour.blue);
  EXPECT_EQ(px[1], colour.green);
  EXPECT_EQ(px[2], colour.red);
  EXPECT_NE(FakeCapturer::blockColour(0), colour);

  // The picture is already queued when stop() comes; its task checks running() again and drops it,
  // so the count stays 2.
  capturer.deliverPicture();
  capturer.stop();
  executor->runReady();
  EXPECT_EQ(pictures.size(), 2u);
}

// As the real capturer: one start per capturer; a stop before or during the start fails it.
TEST(FakeCapturer, StartsOnce) {
  const std::string again(CaptureError::alreadyStartedText);
  const std::string stopped(CaptureError::stoppedText);
  struct Case {
    const char* name;
    std::optional<CaptureError> firstError;
    bool stopBefore;
    bool stopDuring;
    std::string first;   // "" = started
    std::string second;
  };
  const CaptureError refused{CaptureError::captureFailed, "refused"};
  const Case cases[] = {
      {"started, then again", std::nullopt, false, false, "", again},
      {"failed, then again", refused, false, false, "refused", again},
      {"stopped before the start", std::nullopt, true, false, stopped, stopped},
      {"stopped during the start", std::nullopt, false, true, stopped, stopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto executor = std::make_shared<ManualExecutor>();
    FakeCapturer capturer(executor);
    capturer.startError = c.firstError;
    std::vector<std::string> outcomes;
    auto record = [&](std::optional<CaptureError> e) {
      if (e) EXPECT_EQ(e->code, CaptureError::captureFailed);
      outcomes.push_back(e ? e->description : "");
    };
    CaptureConfiguration configuration;
    if (c.stopBefore) capturer.stop();
    capturer.start(7, configuration, false, record);
    if (c.stopDuring) capturer.stop();
    executor->runReady();
    // Without the preset error, a second start that was wrongly accepted would show up as "".
    capturer.startError.reset();
    capturer.start(7, configuration, false, record);
    executor->runReady();
    EXPECT_EQ(outcomes, (std::vector<std::string>{c.first, c.second}));
    // A rejected second start must leave a running first one untouched.
    EXPECT_EQ(capturer.running(), c.first.empty());
  }
}

TEST(FakePrivacyCurtain, OwnerRule) {
  FakePrivacyCurtain curtain;
  int ends = 0;
  ASSERT_TRUE(curtain.show("A", [&] { ++ends; }, [] {}, nullptr));
  // The differing increments show whose callback ran: 10 is B alone, 11 would be both.
  ASSERT_TRUE(curtain.show("B", [&] { ends += 10; }, [] {}, nullptr));
  EXPECT_EQ(curtain.arms, 1);
  curtain.raise("A");
  EXPECT_FALSE(curtain.raised);
  curtain.raise("B");
  EXPECT_TRUE(curtain.raised);
  curtain.pressLocalKey();
  EXPECT_EQ(ends, 10);
  curtain.hide("A");
  EXPECT_TRUE(curtain.isOn());
  curtain.hide("B");
  EXPECT_FALSE(curtain.isOn());
  curtain.pressLocalKey();
  EXPECT_EQ(ends, 10);
}

}  // namespace
}  // namespace qs

/*
 * Checks how plan() divides a view between the video and the controls. A usable hinge sets the
 * dividing line; without one, a tall view is split at 0.42 of its height. When either part would
 * get too little room, or the view calls for no split, the video takes the whole area inside the
 * insets and controls is empty. Each table row gives a complete input and the exact rectangles
 * expected.
 */
#include "kit/device/quill_layout.h"

#include <gtest/gtest.h>

namespace qs {
namespace {

using namespace QuillLayout;

TEST(QuillLayout, Plans) {
  const ViewSize tall{400, 800};
  // 0.42 of 800 is 336, the video's height. The controls start 8 below it at 344, keep 8 free at
  // each side and end 8 above the bottom: 800 - 344 - 8 = 448.
  const Plan tallSplit{ViewRect{0, 0, 400, 336}, ViewRect{8, 344, 384, 448}};
  const Plan tallSingle{ViewRect{0, 0, 400, 800}, std::nullopt};
  // Ends at 400, so the controls start at 408 and are 800 - 408 - 8 = 384 high.
  const ViewRect hinge{0, 380, 400, 20};
  struct Case {
    const char* name;
    std::optional<ViewRect> hinge;
    Posture posture;
    bool keepSingle;
    ViewSize size;
    // In the order top, left, bottom, right.
    Insets insets;
    Plan plan;
  };
  // The limits are strict. A hinge counts only if it is wider than tall and lies between 0.2 and
  // 0.8 of the height, here 160 and 640, without touching either. A split needs more than 80 for
  // the picture and more than 120 for the controls: a top inset of 256 leaves 336 - 256 = 80 and
  // gives a single area, while 255.5 leaves 80.5 and splits. At the bottom the larger of inset and
  // spacing applies: with 30 the controls get 800 - 30 - 344 = 426.
  const Case cases[] = {
      {"tall, no hinge: split at 0.42 H", std::nullopt, Posture::unknown, false, tall, {}, tallSplit},
      {"fully open, kept single", std::nullopt, Posture::fullyOpen, true, tall, {}, tallSingle},
      {"fully open, flag clear", std::nullopt, Posture::fullyOpen, false, tall, {}, tallSplit},
      {"tall, usable hinge", hinge, Posture::closed, false, tall, {},
       Plan{ViewRect{0, 0, 400, 380}, ViewRect{8, 408, 384, 384}}},
      {"hinge taller than wide", ViewRect{0, 380, 10, 20}, Posture::unknown, false, tall, {}, tallSplit},
      {"hinge top exactly 0.2 H", ViewRect{0, 160, 400, 20}, Posture::unknown, false, tall, {}, tallSplit},
      {"hinge top just below 0.2 H", ViewRect{0, 160.001, 400, 20}, Posture::unknown, false, tall, {},
       Plan{ViewRect{0, 0, 400, 160.001}, ViewRect{8, 188.001, 384, 603.999}}},
      {"hinge bottom exactly 0.8 H", ViewRect{0, 620, 400, 20}, Posture::unknown, false, tall, {}, tallSplit},
      {"H exactly 1.05 W splits", std::nullopt, Posture::unknown, false, ViewSize{400, 420}, {},
       Plan{ViewRect{0, 0, 400, 176}, ViewRect{8, 184, 384, 228}}},
      {"H just under 1.05 W: landscape rule", std::nullopt, Posture::unknown, false, ViewSize{400, 419.99}, {},
       Plan{ViewRect{0, 0, 400, 419.99}, std::nullopt}},
      {"landscape, partly open with hinge", ViewRect{0, 200, 900, 20}, Posture::partiallyOpen, false,
       ViewSize{900, 600}, {}, Plan{ViewRect{0, 0, 900, 200}, ViewRect{8, 228, 884, 364}}},
      {"landscape, fully open with hinge", ViewRect{0, 200, 900, 20}, Posture::fullyOpen, false,
       ViewSize{900, 600}, {}, Plan{ViewRect{0, 0, 900, 600}, std::nullopt}},
      {"landscape, partly open without hinge", std::nullopt, Posture::partiallyOpen, false, ViewSize{900, 600},
       {}, Plan{ViewRect{0, 0, 900, 600}, std::nullopt}},
      {"picture exactly 80", std::nullopt, Posture::unknown, false, tall, Insets{256, 0, 0, 0},
       Plan{ViewRect{0, 256, 400, 544}, std::nullopt}},
      {"picture just over 80", std::nullopt, Posture::unknown, false, tall, Insets{255.5, 0, 0, 0},
       Plan{ViewRect{0, 255.5, 400, 80.5}, ViewRect{8, 344, 384, 448}}},
      {"controls exactly 120", std::nullopt, Posture::unknown, false, tall, Insets{0, 0, 336, 0},
       Plan{ViewRect{0, 0, 400, 464}, std::nullopt}},
      {"controls just over 120", std::nullopt, Posture::unknown, false, tall, Insets{0, 0, 335.5, 0},
       Plan{ViewRect{0, 0, 400, 336}, ViewRect{8, 344, 384, 120.5}}},
      {"bottom inset above spacing", std::nullopt, Posture::unknown, false, tall, Insets{0, 10, 30, 20},
       Plan{ViewRect{10, 0, 370, 336}, ViewRect{18, 344, 354, 426}}},
      {"insets larger than the view", std::nullopt, Posture::unknown, false, tall, Insets{500, 300, 400, 200},
       Plan{ViewRect{300, 500, 0, 0}, std::nullopt}},
      {"0.42 H rounds half away from zero", std::nullopt, Posture::unknown, false, ViewSize{400, 425}, {},
       Plan{ViewRect{0, 0, 400, 179}, ViewRect{8, 187, 384, 230}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument is the spacing around the controls, 8 in each row.
    const Plan got = plan(c.hinge, c.posture, c.keepSingle, c.size, c.insets, 8);
    EXPECT_EQ(got.video, c.plan.video);
    EXPECT_EQ(got.controls, c.plan.controls);
    EXPECT_EQ(got.isSplit(), c.plan.isSplit());
  }
}

TEST(QuillLayout, Postures) {
  for (Posture p : {Posture::unknown, Posture::closed, Posture::partiallyOpen, Posture::fullyOpen}) {
    EXPECT_EQ(postureFromRaw(rawValue(p)), p);
  }
  EXPECT_EQ(postureFromRaw("FullyOpen"), std::nullopt);
}

}  // namespace
}  // namespace qs

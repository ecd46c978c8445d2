/*
 * Takes one pasteboard through another program's write, then our text and PNG writes, checking
 * count and contents after each.
 */
#include "tests/support/fake_pasteboard.h"

#include <gtest/gtest.h>

namespace qs {
namespace {

TEST(FakePasteboard, CountsEveryChangeAndPrefersPng) {
  FakePasteboard pasteboard;
  const Bytes tiff = {'I', 'I', 42, 0};
  const Bytes png = {137, 'P', 'N', 'G'};
  EXPECT_EQ(pasteboard.setFromOtherProgram({{"image/tiff", tiff}, {"image/png", png}}), 1u);
  EXPECT_EQ(pasteboard.imageData(), png);
  EXPECT_EQ(pasteboard.text(), std::nullopt);
  EXPECT_EQ(pasteboard.setText("hello"), 2u);
  EXPECT_EQ(pasteboard.changeCount(), 2u);
  EXPECT_EQ(pasteboard.text(), "hello");
  // setText() replaced the whole map, so both images are gone.
  EXPECT_EQ(pasteboard.imageData(), std::nullopt);
  EXPECT_EQ(pasteboard.setPng(png), 3u);
  EXPECT_EQ(pasteboard.types(), std::vector<std::string>{"image/png"});
  // Three changes but two records: setFromOtherProgram() skips `writes`, so index 1 is the PNG.
  ASSERT_EQ(pasteboard.writes.size(), 2u);
  EXPECT_EQ(pasteboard.writes[1].bytes, png);
}

}  // namespace
}  // namespace qs

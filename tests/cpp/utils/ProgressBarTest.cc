/*
 * Compares the bar's standard output character by character: when it redraws, how it rounds and
 * how it closes. Bars are created inside the captured call, so whatever they print until their
 * destruction is included.
 */
#include "utils/ProgressBar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

namespace kestrin {
namespace {

std::string printed(const std::function<void()>& draw) {
  ::testing::internal::CaptureStdout();
  draw();
  return ::testing::internal::GetCapturedStdout();
}

std::string drawing(const std::string& description, size_t filled, size_t spaces,
                    uint32_t percent) {
  return "\r" + description + ": [" + std::string(filled, '=') + std::string(spaces, ' ') + "] " +
         std::to_string(percent) + "%";
}

TEST(ProgressBar, DrawsTheEmptyBarAndRedrawsEachQuarter) {
  std::string expected = "\rtrain: [" + std::string(50, ' ') + "] 0%" + std::string(10, ' ');
  // Of 50 cells, 25 % would fill 12.5 and 75 % would fill 37.5; halves round up, to 13 and 38.
  expected += drawing("train", 13, 37, 25) + drawing("train", 25, 25, 50) +
              drawing("train", 38, 12, 75) + drawing("train", 50, 0, 100);
  EXPECT_EQ(printed([] {
              ProgressBar bar("train", 4);
              for (int step = 0; step < 4; step++) {
                bar.increment();
              }
            }),
            expected);
}

TEST(ProgressBar, RedrawsOnlyWhenTheWholePercentageChanges) {
  const std::string output = printed([] {
    ProgressBar bar("validate", 300);
    for (int step = 0; step < 300; step++) {
      bar.increment();
    }
  });
  // Three steps make one percent, so 300 steps give 100 redraws after the first drawing, each
  // starting with a carriage return.
  EXPECT_EQ(std::count(output.begin(), output.end(), '\r'), 1 + 100);
  // 98 % leaves one space; 99 % is drawn full.
  EXPECT_NE(output.find(drawing("validate", 49, 1, 98)), std::string::npos);
  EXPECT_NE(output.find(drawing("validate", 50, 0, 99)), std::string::npos);
  EXPECT_NE(output.find(drawing("validate", 1, 49, 1)), std::string::npos);
}

TEST(ProgressBar, ClosesWithTheCommentPaddedToTheBarsWidth) {
  const std::string short_comment = printed([] { ProgressBar("abc", 2).close("done"); });
  // Beyond the 3-letter description a full bar takes 59 columns: 3 for the opening, 50 cells, 2
  // for the closing and 4 for 100%. The 4-letter comment is thus padded with 58 spaces to cover
  // the old line.
  EXPECT_TRUE(short_comment.ends_with("\rdone" + std::string(3 + 59 - 4, ' ') + "\n\n"));

  // At exactly 62 characters the comment needs no padding.
  const std::string long_text(3 + 59, 'x');
  const std::string long_comment = printed([&] { ProgressBar("abc", 2).close(long_text); });
  EXPECT_TRUE(long_comment.ends_with("\r" + long_text + "\n\n"));

  // A bar of no steps is already complete.
  EXPECT_TRUE(
      printed([] { ProgressBar("empty", 0).increment(); }).ends_with(drawing("empty", 50, 0, 100)));
}

}  // namespace
}  // namespace kestrin

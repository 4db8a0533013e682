// Stepping the page's zoom in, out and back.
#include <gtest/gtest.h>

#include "web/PageZoom.h"

namespace orvelle {
namespace {

struct Row {
  double from;
  ZoomChange change;
  double to;
};

TEST(PageZoom, StepsAlongTheLadderAndStopsAtItsEnds) {
  const Row rows[] = {
      {1.0, ZoomChange::in, 1.1},         // a step up
      {1.0, ZoomChange::out, 0.9},        // a step down
      {3.0, ZoomChange::in, 3.0},         // the top stays
      {0.5, ZoomChange::out, 0.5},        // the bottom stays
      {1.3, ZoomChange::in, 1.5},         // between steps: the next one up
      {1.3, ZoomChange::out, 1.25},       // or down
      {1.1000001, ZoomChange::in, 1.25},  // a step read back rounded is still that step
      {0.8999999, ZoomChange::out, 0.8},  // likewise
      {0.2, ZoomChange::in, 0.5},         // outside the ladder: onto it
      {9.0, ZoomChange::out, 3.0},        // likewise
      {2.5, ZoomChange::reset, 1.0},      // the page's own size
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.from << " change " << static_cast<int>(row.change));
    EXPECT_DOUBLE_EQ(zoomLevelAfter(row.from, row.change), row.to);
  }
}

TEST(PageZoom, InThenOutComesBackToThePagesOwnSize) {
  double level = kUnzoomed;
  for (int i = 0; i < 20; ++i) level = zoomLevelAfter(level, ZoomChange::in);
  EXPECT_DOUBLE_EQ(level, 3.0);
  for (int i = 0; i < 7; ++i) level = zoomLevelAfter(level, ZoomChange::out);
  EXPECT_DOUBLE_EQ(level, kUnzoomed);
}

}  // namespace
}  // namespace orvelle

/*
 * Proves no more than that the page channel header compiles here.
 */
#include <gtest/gtest.h>

#include "gtk/PageChannel.h"

namespace orvelle::gtk {
namespace {

TEST(PageChannelTest, Placeholder) { SUCCEED(); }

}  // namespace
}  // namespace orvelle::gtk

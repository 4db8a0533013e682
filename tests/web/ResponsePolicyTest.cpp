/*
 * Pins when a disposition value counts as an attachment and how that, together with whether the
 * response can be shown, settles between show and drop.
 */
#include <gtest/gtest.h>

#include "web/ResponsePolicy.h"

namespace orvelle {
namespace {

TEST(ResponsePolicy, AttachmentIsTheDispositionTypeInAnyCase) {
  struct Row {
    const char* value;
    bool attachment;
  };
  // Only the part before the first semicolon decides, with surrounding blanks and tabs ignored: "
  // Attachment\t ; ..." matches, "attachments" and "inline; filename=attachment" do not.
  const Row rows[] = {
      {"attachment", true},
      {"attachment; filename=budget.ods", true},
      {"ATTACHMENT;filename=\"evil.desktop\"", true},
      {"  Attachment\t ; filename*=UTF-8''evil.sh", true},
      {"attachment;", true},
      {"inline", false},
      {"inline; filename=attachment", false},
      {"", false},
      {"attachments", false},
      {"attach ment", false},
      {"form-data; name=attachment", false},
      {"filename=thesis.pdf; attachment", false},
  };
  for (const Row& row : rows) EXPECT_EQ(isAttachment(row.value), row.attachment) << row.value;
}

TEST(ResponsePolicy, OnlyAShowableResponseWithoutAnAttachmentIsShown) {
  EXPECT_EQ(decideResponse(true, {}), ResponseDecision::show);
  EXPECT_EQ(decideResponse(true, {"inline"}), ResponseDecision::show);
  EXPECT_EQ(decideResponse(false, {}), ResponseDecision::drop);
  EXPECT_EQ(decideResponse(false, {"inline"}), ResponseDecision::drop);
  EXPECT_EQ(decideResponse(true, {"attachment; filename=a.txt"}), ResponseDecision::drop);
  // Several headers: whichever the engine reads, none may turn into a download.
  EXPECT_EQ(decideResponse(true, {"inline", "attachment"}), ResponseDecision::drop);
  // Swapped order, so looking at just the first or just the last value fails one of the two
  // checks.
  EXPECT_EQ(decideResponse(true, {"attachment", "inline"}), ResponseDecision::drop);
}

}  // namespace
}  // namespace orvelle

// The members of a key rotation, laid over a document and over one another.
#include "service/key_rotation.h"

#include <gtest/gtest.h>

#include "base/utils.h"

namespace {

using zq_camera_service::KeyRotation;

// Parses `stored` into a fresh document, lets the rotation write its members into it and returns
// the document's text, pretty-printed with four-space indents and member order kept.
std::string Applied(const KeyRotation& rotation, const char* stored) {
  rapidjson::Document document;
  document.Parse(stored);
  rotation.ApplyTo(document);
  return zq_camera_service::Utils::DocumentToString(document);
}

// A member is written only where the document already has one of that name, and it takes the
// rotation's type whatever the old one was, so "20" becomes the integer 25 and 7 becomes the text
// "key-2".
TEST(KeyRotationTest, SetsTheMembersTheDocumentHasInTheirPlaces) {
  KeyRotation rotation;
  rotation.SetText("NewKey", "key-2");
  rotation.SetInteger("HeartbeatGap", 25);
  rotation.SetText("CameraId", "4");  // the document lacks it
  // Built with an explicit length of 4 so the NUL and the quote stay in the text; the output shows
  // both kept and escaped.
  rotation.SetText("DeviceId", std::string("d\0\"1", 4));
  EXPECT_EQ("{\n    \"HeartbeatGap\": 25,\n    \"Url\": \"u\",\n    \"NewKey\": \"key-2\",\n"
            "    \"DeviceId\": \"d\\u0000\\\"1\"\n}",
            Applied(rotation, "{\"HeartbeatGap\":\"20\",\"Url\":\"u\",\"NewKey\":7,\"DeviceId\":\"d\"}"));
  // A document that is not an object is left exactly as parsed.
  EXPECT_EQ("[\n    1\n]", Applied(rotation, "[1]"));
  EXPECT_FALSE(rotation.empty());
  EXPECT_TRUE(KeyRotation().empty());
}

TEST(KeyRotationTest, LaterRotationReplacesTheMembersItSetsAndKeepsTheOthers) {
  KeyRotation earlier;
  earlier.SetText("NewKey", "key-2");
  earlier.SetText("OldKey", "key-1");
  earlier.SetText("HelloUrl", "http://127.0.0.1:2");
  earlier.SetInteger("HeartbeatGap", 25);
  KeyRotation later;
  later.SetText("NewKey", "key-3");
  later.SetText("OldKey", "key-2");
  later.SetText("HeartbeatGap", "thirty");  // another type replaces too
  // `later`'s members overwrite those of the same name in `earlier`, even with another type, while
  // HelloUrl, which only `earlier` sets, survives the merge.
  earlier.TakeOver(later);
  EXPECT_EQ("{\n    \"NewKey\": \"key-3\",\n    \"OldKey\": \"key-2\",\n    \"HelloUrl\": \"http://127.0.0.1:2\",\n"
            "    \"HeartbeatGap\": \"thirty\"\n}",
            Applied(earlier, "{\"NewKey\":\"key-1\",\"OldKey\":\"\",\"HelloUrl\":\"\",\"HeartbeatGap\":20}"));
}

}  // namespace

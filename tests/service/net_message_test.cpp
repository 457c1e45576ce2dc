// The transport's record owns its bytes: bodies keep their NUL bytes, copies
// are deep, and lengths never reach past what the record owns.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

#include "service/net_message.h"
#include "support/failed_allocations.h"

namespace {

using zq_camera_service::NetMessage;

// Records cannot be copied, so Clone is the only way to duplicate one; it returns a pointer that
// can be null. Moving must not throw, so records can be moved inside containers.
static_assert(!std::is_copy_constructible<NetMessage>::value, "a record owning bytes is not copied by accident");
static_assert(!std::is_copy_assignable<NetMessage>::value, "a record owning bytes is not copied by accident");
static_assert(std::is_nothrow_move_constructible<NetMessage>::value, "records move");

// Seven bytes with NULs inside and at the end, plus CR LF and a high byte. The explicit length
// makes std::string keep the embedded NULs instead of stopping at the first one.
const std::string kBinary("a\0b\r\n\xff\0", 7);

TEST(NetMessageTest, NewRecordHasTheDefaults) {
  NetMessage message;
  EXPECT_EQ(0, message.id);
  EXPECT_EQ(0, message.data_len);
  EXPECT_EQ(nullptr, message.data.get());
  EXPECT_EQ("post", message.method);
  EXPECT_EQ("", message.url);
  EXPECT_EQ("", message.header);
  EXPECT_EQ(5, message.timeout);
  // A record that owns no bytes has no reply, and Reply then yields an empty string.
  EXPECT_FALSE(message.HasReply());
  EXPECT_EQ("", message.Reply());
}

TEST(NetMessageTest, BodyIsStoredWithItsNulAndSentWithoutIt) {
  NetMessage message;
  ASSERT_TRUE(message.SetBody(kBinary));
  // SetBody stores a terminating NUL after the body, so data_len is one more than BodyLength: 7
  // body bytes give data_len 8. An empty body still takes that one byte, giving data_len 1 and
  // BodyLength 0.
  EXPECT_EQ(8, message.data_len);
  EXPECT_EQ(kBinary.size(), message.BodyLength());
  EXPECT_EQ(kBinary, std::string(message.data.get(), message.BodyLength()));
  EXPECT_EQ('\0', message.data[7]);

  ASSERT_TRUE(message.SetBody(""));
  EXPECT_EQ(1, message.data_len);
  EXPECT_EQ(0u, message.BodyLength());
}

TEST(NetMessageTest, ReplyBytesAreKeptExactly) {
  NetMessage reply;
  // SetData stores exactly the count given, with no terminator: 7 in, data_len 7. Passing nullptr
  // with 0 clears the reply, while nullptr with a nonzero count is refused.
  ASSERT_TRUE(reply.SetData(kBinary.data(), kBinary.size()));
  EXPECT_EQ(7, reply.data_len);
  EXPECT_TRUE(reply.HasReply());
  EXPECT_EQ(kBinary, reply.Reply());
  ASSERT_TRUE(reply.SetData(nullptr, 0));
  EXPECT_EQ(0, reply.data_len);
  EXPECT_FALSE(reply.HasReply());
  EXPECT_FALSE(reply.SetData(nullptr, 3));
}

TEST(NetMessageTest, LengthsNeverReachPastTheOwnedBytes) {
  NetMessage message;
  ASSERT_TRUE(message.SetData("abc", 3));
  message.data_len = 1000;  // a caller's mistake
  // The accessors clamp to the bytes actually owned: with data_len 1000 but 3 bytes held, both
  // lengths report 3. A negative data_len reads as 0 instead of turning into a huge size_t.
  EXPECT_EQ(3u, message.ReplyLength());
  EXPECT_EQ("abc", message.Reply());
  EXPECT_EQ(3u, message.BodyLength());
  message.data_len = -4;
  EXPECT_EQ(0u, message.ReplyLength());
  EXPECT_EQ(0u, message.BodyLength());
}

TEST(NetMessageTest, CloneIsDeep) {
  NetMessage message;
  message.id = 9;
  message.method = "get";
  message.url = "http://127.0.0.1:1/x";
  message.header = "Content-Type: application/json";
  message.timeout = 500;
  ASSERT_TRUE(message.SetBody(kBinary));
  auto copy = message.Clone();
  // Writing into the source after cloning shows the copy's array is separate: the copy still reads
  // back kBinary, with data_len 8.
  message.data[0] = 'Z';
  EXPECT_EQ(9, copy->id);
  EXPECT_EQ("get", copy->method);
  EXPECT_EQ(message.url, copy->url);
  EXPECT_EQ(message.header, copy->header);
  EXPECT_EQ(500, copy->timeout);
  EXPECT_EQ(8, copy->data_len);
  EXPECT_EQ(kBinary, std::string(copy->data.get(), copy->BodyLength()));
}

// The memory fields (here a 16 MiB reserve) go with the copy; a default record clones with
// fit_in_memory false.
TEST(NetMessageTest, CloneCarriesTheMemoryWeighingOfTheRequest) {
  NetMessage message;
  message.fit_in_memory = true;
  message.memory_reserve = 16u << 20;
  auto copy = message.Clone();
  ASSERT_NE(nullptr, copy);
  EXPECT_TRUE(copy->fit_in_memory);
  EXPECT_EQ(16u << 20, copy->memory_reserve);
  EXPECT_FALSE(NetMessage().Clone()->fit_in_memory);
}

// A copy whose bytes cannot be had is no copy: one without them would go
// out with an empty body in place of its own.
TEST(NetMessageTest, CloneWhoseBytesCannotBeHadIsNone) {
  NetMessage message;
  message.url = "http://127.0.0.1:1/zarnu/retailapi/facedetect";
  ASSERT_TRUE(message.SetBody(std::string(2u << 20, 'f')));
  std::unique_ptr<NetMessage> copy;
  std::unique_ptr<NetMessage> empty_copy;
  {
    // Inside this scope the 2 MiB body cannot be allocated, so Clone gives null rather than a
    // record without its body. A record with no bytes still clones, and after the scope the same
    // Clone succeeds.
    zq_test::FailedAllocations failing(1u << 20);
    copy = message.Clone();
    empty_copy = NetMessage().Clone();
  }
  EXPECT_EQ(nullptr, copy);
  ASSERT_NE(nullptr, empty_copy) << "a record without bytes needs no array";
  copy = message.Clone();
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(message.BodyLength(), copy->BodyLength());
}

TEST(NetMessageTest, MoveAndTakeDataLeaveTheSourceEmpty) {
  NetMessage source;
  ASSERT_TRUE(source.SetData("xyz", 3));
  NetMessage moved(std::move(source));
  EXPECT_EQ("xyz", moved.Reply());
  EXPECT_EQ(0, source.data_len);  // NOLINT(bugprone-use-after-move): the moved-from state is specified
  EXPECT_EQ("", source.Reply());

  NetMessage reply;
  ASSERT_TRUE(reply.SetData("old", 3));
  reply.url = "kept";
  // TakeData replaces only the data: the "old" bytes give way to "xyz", url stays "kept", and the
  // source loses its reply.
  reply.TakeData(moved);
  EXPECT_EQ("xyz", reply.Reply());
  EXPECT_EQ("kept", reply.url);
  EXPECT_FALSE(moved.HasReply());
}

TEST(NetMessageTest, ARefusalTravelsWithTheDataAndReleaseHandsTheBytesOver) {
  NetMessage answer;
  answer.over_limit = true;
  answer.http_status = 503;
  answer.memory_needed = 64u << 20;
  answer.memory_available = 30000u * 1024;
  NetMessage reply;
  // The refusal fields travel with TakeData and are reset on the source to false and 0. data_len
  // stays 0 because the answer held no bytes.
  reply.TakeData(answer);
  EXPECT_TRUE(reply.over_limit);
  EXPECT_FALSE(answer.over_limit);
  EXPECT_EQ(0, reply.data_len);
  EXPECT_EQ(503, reply.http_status);
  EXPECT_EQ(64u << 20, reply.memory_needed);
  EXPECT_EQ(30000u * 1024, reply.memory_available);
  EXPECT_EQ(0, answer.http_status);
  EXPECT_EQ(0u, answer.memory_needed);
  EXPECT_EQ(0u, answer.memory_available);

  NetMessage downloaded;
  ASSERT_TRUE(downloaded.SetData("package", 7));
  const char* held = downloaded.data.get();
  size_t length = 0;
  // ReleaseData hands over the same array and writes its length through the out-parameter, leaving
  // the record with a null array and data_len 0. An empty record releases null and sets the length
  // to 0.
  zq_camera_service::ByteBuffer bytes = downloaded.ReleaseData(&length);
  EXPECT_EQ(held, bytes.get()) << "handed over, not copied";
  EXPECT_EQ(7u, length);
  EXPECT_FALSE(downloaded.HasReply());
  EXPECT_EQ(0, downloaded.data_len);
  EXPECT_EQ(nullptr, downloaded.data);
  EXPECT_EQ(nullptr, NetMessage().ReleaseData(&length));
  EXPECT_EQ(0u, length);
}

}  // namespace

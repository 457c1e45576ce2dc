// From libcurl's received text to the caller's reply: the write callback and
// the status/body split of a "post" transfer.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "service/net_reply.h"
#include "service/net_reply_limits.h"
#include "support/failed_allocations.h"
#include "support/log_settings.h"
#include "support/stdout_capture.h"

namespace {

using zq_camera_service::cutString;
using zq_camera_service::kMaxJsonReplyBytes;
using zq_camera_service::ReceivedText;
using zq_camera_service::writer;

// Builds a text with the given limit (by default the JSON reply limit) and fills it in one Append.
// The expectation flags a case text longer than the limit.
ReceivedText Received(const std::string& text, size_t limit = kMaxJsonReplyBytes) {
  ReceivedText received(limit);
  EXPECT_TRUE(received.Append(text.data(), text.size()));
  return received;
}

struct CutCase {
  const char* name;
  std::string received;
  std::string reply;
  std::string status;  // as logged in "res_code: %s\n"
};

TEST(CutStringTest, ReducesTheReceivedTextToTheReply) {
  // 18 bytes that start and end with NUL and contain a blank line and a second status line. The
  // split must stop at the first blank line and keep everything after it intact.
  const std::string binary_body("\0\x01{}\r\n\r\nHTTP/1.1 404 x\0", 18);
  // The cases show the rule. A final 200 leaves the body after its blank line. Any other final
  // status leaves its digits. A 100 Continue block is skipped. Text that does not begin with a
  // status line leaves nothing, and neither status nor reply is found.
  const CutCase cases[] = {
      {"200 with a body", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", "{}", "200"},
      {"200 with an empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", "200"},
      {"200 body with NUL bytes and blank lines",
       "HTTP/1.1 200 OK\r\nContent-Type: application/x-protobuf\r\n\r\n" + binary_body, binary_body, "200"},
      {"404 gives its digits", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", "404", "404"},
      {"201 gives its digits, not the body", "HTTP/1.1 201 Created\r\n\r\n{\"a\":1}", "201", "201"},
      {"302 gives its digits", "HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n", "302", "302"},
      {"HTTP/1.0 status line 200", "HTTP/1.0 200 OK\r\nServer: old\r\n\r\nbody", "body", "200"},
      {"HTTP/1.0 status line 500", "HTTP/1.0 500 Oops\r\n\r\n", "500", "500"},
      {"200 without a blank line has no body", "HTTP/1.1 200 OK\r\nContent-Length: 2", "", "200"},
      {"status line only", "HTTP/1.1 200 OK", "", "200"},
      {"interim 100 before the answer", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\nok", "ok", "200"},
      {"interim 100 before a 404", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 NF\r\n\r\n", "404", "404"},
      {"empty text", "", "", ""},
      {"short text", "HTTP", "", ""},
      {"protocol name only", "HTTP/1.1", "", ""},
      {"protocol name and blank", "HTTP/1.1 ", "", ""},
      {"status cut short", "HTTP/1.1 20", "20", "20"},
      {"no status line at the start", "junk\r\nHTTP/1.1 200 OK\r\n\r\nbody", "", ""},
  };
  // With these settings the DEBUG line from cutString is printed. Each case captures stdout on its
  // own so that its single line can be compared.
  zq_test::ScopedLogSettings logs(4, 3, "");
  for (const CutCase& c : cases) {
    zq_test::StdoutCapture capture;
    ReceivedText text = Received(c.received);
    cutString(text);
    EXPECT_EQ(c.reply, text.View()) << c.name;
    // The status line is logged even when it is empty.
    EXPECT_EQ("Service | DEBUG: res_code: " + c.status + "\n", capture.Text()) << c.name;
  }
}

TEST(CutStringTest, KeepsTheBodyInTheBufferItArrivedIn) {
  const std::string body(3000, 'b');
  ReceivedText text = Received("HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + body);
  const char* buffer = text.View().data();
  cutString(text);
  EXPECT_EQ(body, text.View());
  // A 3000-byte body is moved to the front of its own buffer. The pointer must not change, so no
  // second buffer is allocated.
  EXPECT_EQ(buffer, text.View().data()) << "the body was copied instead of moved to the front";
}

TEST(WriterTest, AppendsEveryByte) {
  ReceivedText out(16);
  char bytes[] = {'a', '\0', 'b'};
  // writer follows libcurl's write-callback convention: it returns size times nmemb when it takes
  // everything, and NUL bytes are kept. A zero count returns 0 and adds nothing.
  EXPECT_EQ(3u, writer(bytes, 1, 3, &out));
  EXPECT_EQ(std::string("a\0b", 3), out.View());
  EXPECT_EQ(0u, writer(bytes, 1, 0, &out));
  EXPECT_EQ(3u, out.size());
}

TEST(WriterTest, MissingDestinationIsAWriteError) {
  char bytes[] = {'a'};
  // libcurl treats any return other than the count passed as a write error, so with no destination
  // the transfer is aborted.
  EXPECT_NE(1u, writer(bytes, 1, 1, nullptr));
}

TEST(WriterTest, StopsAtTheRequestsLimitAndKeepsNothingMore) {
  const size_t limits[] = {1, 4096, 4097, kMaxJsonReplyBytes};
  for (size_t limit : limits) {
    ReceivedText out(limit);
    std::string chunk(1000, 'a');
    size_t accepted = 0;
    // Whole 1000-byte chunks are added while they fit, then the remainder fills the text exactly.
    // With limit 4097, four chunks reach 4000, the remaining 97 bytes are accepted, and the next
    // single byte is refused. With limit 1, no chunk fits and the rest is 1.
    while (accepted + chunk.size() <= limit) {
      ASSERT_EQ(chunk.size(), writer(chunk.data(), 1, chunk.size(), &out)) << limit;
      accepted += chunk.size();
    }
    size_t rest = limit - accepted;
    EXPECT_EQ(rest, writer(chunk.data(), 1, rest, &out)) << "exactly at the limit is accepted: " << limit;
    EXPECT_FALSE(out.over_limit()) << limit;
    EXPECT_EQ(0u, writer(chunk.data(), 1, 1, &out)) << "one byte past it stops the transfer: " << limit;
    EXPECT_TRUE(out.over_limit()) << limit;
    // The refused byte is not kept, so the size stays at the limit.
    EXPECT_EQ(limit, out.size()) << limit;
    EXPECT_EQ(0u, writer(chunk.data(), 1, 0, &out)) << "once refused, nothing more is taken: " << limit;
  }
}

TEST(ReceivedTextTest, NeverAllocatesPastItsLimit) {
  // Growth is geometric, but the last step is cut to the limit: a reply of
  // the largest allowed size never costs more than the limit in memory.
  ReceivedText out(10000);
  std::string chunk(999, 'x');
  while (out.Append(chunk.data(), chunk.size())) {
    EXPECT_LE(out.capacity(), 10000u);
  }
  // 999-byte chunks reach 9990 after ten appends. An eleventh would need 10989, more than 10000,
  // so it is refused while capacity stands exactly at the limit.
  EXPECT_EQ(10000u, out.capacity());
  size_t length = 0;
  zq_camera_service::ByteBuffer bytes = out.Release(&length);
  EXPECT_EQ(9990u, length);
  EXPECT_EQ(0u, out.size());
  EXPECT_TRUE(out.View().empty());
}

TEST(ReceivedTextTest, ReleaseHandsOverTheBufferItself) {
  ReceivedText out(100);
  ASSERT_TRUE(out.Append("reply", 5));
  const char* held = out.View().data();
  size_t length = 0;
  zq_camera_service::ByteBuffer bytes = out.Release(&length);
  // Release returns the very buffer View pointed at. A text that never allocated releases null and
  // sets the length to 0.
  EXPECT_EQ(held, bytes.get());
  EXPECT_EQ(5u, length);
  EXPECT_EQ(nullptr, ReceivedText(100).Release(&length));
  EXPECT_EQ(0u, length);
}

TEST(ReceivedTextTest, ResetStartsAFreshTransfer) {
  ReceivedText out(2);
  EXPECT_FALSE(out.Append("abc", 3));
  EXPECT_TRUE(out.over_limit());
  // Reset with a new limit clears over_limit, so the same 3 bytes refused under limit 2 fit under
  // 8.
  out.Reset(8);
  EXPECT_FALSE(out.over_limit());
  EXPECT_TRUE(out.Append("abc", 3));
  EXPECT_EQ("abc", out.View());
}

// How the text is sized: exactly the announced length when the peer gives
// one; when it does not, doubling up to 4 MiB and then 4 MiB at a time,
// within the limit; and nothing at all for a length that could never be kept.
TEST(ReceivedTextTest, IsSizedByTheAnnouncedLengthOrGrowsWithinTheLimit) {
  constexpr size_t kMiB = 1u << 20;
  constexpr size_t kLimit = 64 * kMiB;  // a download's
  struct Case {
    const char* name;
    size_t announced;  // 0: none
    size_t sent;
    size_t capacity;   // at the end
    bool kept;
  };
  // Without a length, capacity doubles to 4 MiB and then grows in 4 MiB steps: 3 MiB ends at 4
  // MiB, and 33 MiB ends at 36 MiB (32 plus one step). With an announced length, capacity is
  // exactly that length. Small texts start at 4096.
  const Case cases[] = {
      {"3,000 bytes announced", 3000, 3000, 3000, true},
      {"48 MiB announced", 48 * kMiB, 48 * kMiB, 48 * kMiB, true},
      {"exactly the limit announced", kLimit, kLimit, kLimit, true},
      {"3,000 bytes, no length", 0, 3000, 4096, true},
      {"48 MiB, no length: grown a step at a time, not doubled to the limit", 0, 48 * kMiB, 48 * kMiB, true},
      {"33 MiB, no length: the step above it", 0, 33 * kMiB, 36 * kMiB, true},
      {"3 MiB, no length: doubled", 0, 3 * kMiB, 4 * kMiB, true},
      {"the limit, no length", 0, kLimit, kLimit, true},
  };
  // 64 KiB pieces, the last one cut short so exactly c.sent bytes arrive.
  const std::string piece(64 * 1024, 'p');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceivedText text(kLimit);
    if (c.announced > 0) {
      ASSERT_TRUE(text.Expect(c.announced));
      EXPECT_EQ(c.announced, text.capacity());
    }
    // Recorded so the announced cases can check the buffer was never reallocated.
    const char* first_buffer = text.View().data();
    size_t largest = 0;
    for (size_t sent = 0; sent < c.sent;) {
      size_t length = std::min(piece.size(), c.sent - sent);
      ASSERT_TRUE(text.Append(piece.data(), length));
      sent += length;
      // The largest capacity seen during filling is tracked, so an intermediate step above the
      // limit would show up.
      largest = std::max(largest, text.capacity());
    }
    EXPECT_EQ(c.capacity, text.capacity());
    EXPECT_LE(largest, kLimit);
    EXPECT_EQ(c.sent, text.size());
    if (c.announced > 0) {
      EXPECT_EQ(first_buffer, text.View().data()) << "an announced length is never outgrown";
    }
  }
}

// Unsigned long long so that sums with the probe's figures do not wrap.
constexpr unsigned long long kMiBytes = 1ull << 20;

// A probe answering from a figure the test sets, counting the weighings.
struct FakeMemory {
  // nullopt stands for a probe that knows no figure.
  std::optional<unsigned long long> available;
  int weighings = 0;
  // The lambda captures this, so the FakeMemory must outlive the text that holds the probe. Each
  // call counts a weighing and returns the current figure, so changing available between appends
  // changes what the next weighing sees.
  zq_camera_service::MemoryProbe Probe() {
    return [this] {
      ++weighings;
      return available;
    };
  }
};

TEST(ReceivedTextTest, AnAnnouncedLengthIsWeighedWithTheReserveBeforeAnyByte) {
  struct Case {
    const char* name;
    std::optional<unsigned long long> available;
    bool fits;
  };
  // 48 MiB announced plus the 16 MiB reserve: 64 MiB must be available. Exactly that much fits and
  // one byte less does not.
  const unsigned long long needed = 48 * kMiBytes + 16 * kMiBytes;
  const Case cases[] = {
      {"plenty", 1024 * kMiBytes, true},
      {"exactly enough", needed, true},
      {"one byte short", needed - 1, false},
      {"30 MB", 30000ull * 1024, false},
      {"nothing known", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMemory memory{c.available};
    ReceivedText text;
    // The limit, reserve and probe are given together. Each test builds a fresh text, so the probe
    // starts unused.
    text.Reset(64 * kMiBytes, 16 * kMiBytes, memory.Probe());
    EXPECT_EQ(c.fits, text.Expect(48 * kMiBytes));
    // Expect weighs exactly once, whether or not the reply fits.
    EXPECT_EQ(1, memory.weighings);
    // A memory shortage is reported apart from over_limit.
    EXPECT_EQ(!c.fits, text.short_of_memory());
    EXPECT_FALSE(text.over_limit());
    if (c.fits) {
      EXPECT_EQ(48 * kMiBytes, text.capacity());
      EXPECT_EQ(0u, text.memory_needed());
      continue;
    }
    EXPECT_EQ(needed, text.memory_needed());
    // memory_available reports the figure the refusal was based on.
    EXPECT_EQ(*c.available, text.memory_available());
    EXPECT_EQ(0u, text.capacity()) << "nothing is set aside for a reply that does not fit";
    EXPECT_FALSE(text.Append("a", 1)) << "once short, nothing more is taken";
    EXPECT_EQ(0u, text.size());
  }
}

// A reply without a length is weighed at each growth: what it holds counts
// as given, but never more than the least the system could give at any
// weighing, so a figure that stands still (a file that is not the kernel's)
// stops it as surely as one that falls while it fills.
TEST(ReceivedTextTest, EachGrowthOfAReplyWithoutLengthIsWeighed) {
  struct Case {
    const char* name;
    unsigned long long first;  // figure at the start
    bool falls;                // the figure falls by what the text holds, as the kernel's does
    unsigned long long drop;   // taken by others once the text holds 8 MiB
    size_t held;               // bytes held when refused
  };
  // A reserve of 16 MiB: 30 MiB leave room for a buffer of 12 MiB.
  const Case cases[] = {
      {"the kernel's figure", 30 * kMiBytes, true, 0, 12 * kMiBytes},
      {"a figure that stands still", 30 * kMiBytes, false, 0, 12 * kMiBytes},
      {"others take 6 MiB meanwhile", 30 * kMiBytes, true, 6 * kMiBytes, 8 * kMiBytes},
  };
  const std::string piece(64 * 1024, 'p');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMemory memory{c.first};
    ReceivedText text;
    text.Reset(64 * kMiBytes, 16 * kMiBytes, memory.Probe());
    int growths = 0;
    size_t capacity = 0;
    for (;;) {
      // In the falling cases the figure drops by what the text holds; once 8 MiB are held, c.drop
      // is taken as well.
      unsigned long long figure = c.first - (c.falls ? text.size() : 0);
      if (text.size() >= 8 * kMiBytes) figure -= c.drop;
      memory.available = figure;
      // Kernel case: at 12 MiB held, the next 4 MiB step plus the 16 MiB reserve needs 32 MiB,
      // more than the 30 MiB counted, so it is refused. With 6 MiB taken, at 8 MiB held the figure
      // is 16 MiB; adding the 8 held gives 24 MiB, short of the 28 MiB needed.
      if (!text.Append(piece.data(), piece.size())) break;
      // Growths are counted by capacity changes, to compare against the number of weighings.
      if (text.capacity() != capacity) ++growths;
      capacity = text.capacity();
      // Stops the loop if nothing is ever refused before the limit.
      ASSERT_LT(text.size(), 64 * kMiBytes);
    }
    EXPECT_TRUE(text.short_of_memory());
    EXPECT_FALSE(text.over_limit());
    // A refusal for lack of memory is not an allocation failure.
    EXPECT_FALSE(text.out_of_memory());
    EXPECT_EQ(c.held, text.size());
    EXPECT_EQ(c.held, text.capacity()) << "the refused growth set nothing aside";
    EXPECT_EQ(c.held + 4 * kMiBytes + 16 * kMiBytes, text.memory_needed());
    EXPECT_EQ(30 * kMiBytes - c.drop, text.memory_available());
    // Weighed once per growth and once for the refused one, not per piece.
    EXPECT_EQ(growths + 1, memory.weighings);
  }
}

TEST(ReceivedTextTest, ResetForgetsAShortageAndAWeighingWithoutProbe) {
  FakeMemory memory{1 * kMiBytes};
  ReceivedText text;
  text.Reset(64 * kMiBytes, 16 * kMiBytes, memory.Probe());
  // Even the first growth is weighed, and 1 MiB cannot cover the 16 MiB reserve.
  EXPECT_FALSE(text.Append("abc", 3));
  EXPECT_TRUE(text.short_of_memory());
  // A Reset with only a limit drops the probe and the reserve. The 48 MiB announcement is then
  // accepted without a weighing, and the count stays at the one refused append.
  text.Reset(64 * kMiBytes);
  EXPECT_FALSE(text.short_of_memory());
  EXPECT_EQ(0u, text.memory_needed());
  EXPECT_EQ(0u, text.memory_available());
  EXPECT_TRUE(text.Expect(48 * kMiBytes));
  EXPECT_TRUE(text.Append("abc", 3));
  EXPECT_EQ(1, memory.weighings) << "the probe went with the reset";
}

using zq_test::FailedAllocations;

TEST(ReceivedTextTest, BytesThatCannotBeHadStopTheTextAsOutOfMemory) {
  ReceivedText text(64 * kMiBytes);
  const std::string piece(64 * 1024, 'p');
  {
    // Allocations of 2 MiB fail in this scope. Growth by doubling stops when going from 1 MiB to 2
    // MiB, so the text ends at 1 MiB.
    FailedAllocations failing(2 * kMiBytes);
    while (text.Append(piece.data(), piece.size())) ASSERT_LT(text.size(), 2 * kMiBytes);
  }
  EXPECT_TRUE(text.out_of_memory());
  EXPECT_FALSE(text.short_of_memory());
  EXPECT_FALSE(text.over_limit());
  EXPECT_EQ(1 * kMiBytes, text.size()) << "what it held stays whole";
  // Reset also clears the allocation failure.
  text.Reset(64 * kMiBytes);
  EXPECT_FALSE(text.out_of_memory());
}

TEST(ReceivedTextTest, AnAnnouncedLengthPastTheLimitIsRefusedBeforeAnyByte) {
  ReceivedText text(1000);
  // An announcement above the limit sets over_limit and allocates nothing.
  EXPECT_FALSE(text.Expect(1001));
  EXPECT_TRUE(text.over_limit());
  EXPECT_EQ(0u, text.capacity()) << "nothing is set aside for a reply that cannot be kept";
  EXPECT_FALSE(text.Append("a", 1)) << "once refused, nothing more is taken";

  // What arrived before (a post's status line and headers) counts too.
  ReceivedText post(1000);
  ASSERT_TRUE(post.Append(std::string(400, 'h').data(), 400));
  // 400 bytes held plus 600 announced equals the 1000-byte limit, which is accepted with capacity
  // exactly 1000. 401 plus 600 is refused.
  EXPECT_TRUE(post.Expect(600));
  EXPECT_EQ(1000u, post.capacity());
  ReceivedText fuller(1000);
  ASSERT_TRUE(fuller.Append(std::string(401, 'h').data(), 401));
  EXPECT_FALSE(fuller.Expect(600));
  EXPECT_TRUE(fuller.over_limit());
  // The largest size_t is refused too, even when nothing is held.
  EXPECT_FALSE(ReceivedText(1000).Expect(static_cast<size_t>(-1)));
}

TEST(ReceivedTextTest, APeerSendingMoreThanItAnnouncedStillStopsAtTheLimit) {
  ReceivedText text(10000);
  // After announcing 100 bytes the peer keeps sending. The text grows past the announced size but
  // stops at 9990 bytes under the 10000 limit, as in the case with no length.
  ASSERT_TRUE(text.Expect(100));
  std::string chunk(999, 'x');
  while (text.Append(chunk.data(), chunk.size())) EXPECT_LE(text.capacity(), 10000u);
  EXPECT_TRUE(text.over_limit());
  EXPECT_EQ(9990u, text.size());
}

}  // namespace

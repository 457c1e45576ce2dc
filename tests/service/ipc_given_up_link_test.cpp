/*
 * Tests IpcGivenUpLink, which holds a connection whose reply wait was given up and keeps reading
 * it. Each case seeds an IpcFrameReader with a prefix of a reply and passes it, with one end of a
 * socket pair, to Adopt. The test then writes the remaining bytes from the other end and calls
 * Read whenever the fd is readable, until the link closes or the expected frames are in. A second
 * test checks that a second Adopt closes the connection already held, and that Close leaves
 * nothing to read.
 */
#include "service/ipc_given_up_link.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "fakes/camera_ipc_peer.h"
#include "support/log_settings.h"
#include "support/loopback.h"

namespace {

using namespace std::chrono_literals;
using zq_camera_service::IpcFrameReader;
using zq_camera_service::IpcGivenUpLink;
using zq_camera_service::UniqueFd;
using zq_fakes::CameraIpcPeer;

// Builds the frame the fake peer sends for `id` with default options; the cases compare the frames
// read against it byte for byte.
std::string Reply(const std::string& id) { return CameraIpcPeer::BuildReply(id, CameraIpcPeer::Options()); }

// A connected pair: the link's end, and the camera software's end.
struct SocketPair {
  SocketPair() {
    int fds[2] = {-1, -1};
    // On failure both fds stay -1, so link and peer are reset to -1 and later reads fail rather
    // than touching a stray descriptor.
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    link.reset(fds[0]);
    peer.reset(fds[1]);
  }
  UniqueFd link;
  UniqueFd peer;
};

bool WaitReadable(int fd) {
  pollfd ready = {fd, POLLIN, 0};
  // Waits at most 5 s; a time-out (0) or error (-1) makes the caller's ASSERT fail, so Read is
  // never called on a link with nothing to read.
  return poll(&ready, 1, 5000) == 1;
}

struct GivenUpCase {
  const char* name;
  size_t already_read;                // bytes of the reply the link had read before it gave up
  std::vector<std::string> writes;    // what the camera software writes after that, in order
  bool closes;                        // and then it closes its end
  std::vector<std::string> expected;  // frames handed back
  bool open_after;                    // whether the connection is still held once all is read
};

void PrintTo(const GivenUpCase& c, std::ostream* out) { *out << c.name; }

class IpcGivenUpLinkTest : public ::testing::TestWithParam<GivenUpCase> {};

TEST_P(IpcGivenUpLinkTest, ReadHandsBackWholeFramesAndLetsGoOfAnEndedConnection) {
  zq_test::ScopedLogSettings quiet(0, 3, "");
  const GivenUpCase& c = GetParam();
  SocketPair pair;
  const std::string reply = Reply("1");
  IpcFrameReader reader;
  // Only the first `already_read` bytes go in, as if the link had read that much before giving up;
  // with 25 the peer then writes kReply.substr(25), and the link must join the two parts into one
  // frame.
  reader.Append(reply.data(), c.already_read);
  auto sent_at = std::chrono::steady_clock::now();
  IpcGivenUpLink given_up;
  given_up.Adopt(std::move(pair.link), std::move(reader), "1", sent_at);
  ASSERT_TRUE(given_up.open());
  EXPECT_EQ("1", given_up.request_id());
  EXPECT_EQ(sent_at, given_up.sent_at());

  for (const std::string& bytes : c.writes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(pair.peer.get(), bytes.data(), bytes.size()));
  }
  // Resetting the peer's UniqueFd closes its end, so the link reads end of stream after the bytes
  // already written.
  if (c.closes) pair.peer.reset();
  std::vector<std::string> frames;
  // Bounded: each write and the end take one read at the most.
  for (size_t reads = 0; reads <= c.writes.size() + 1 && given_up.open(); ++reads) {
    ASSERT_TRUE(WaitReadable(given_up.fd()));
    given_up.Read(&frames);
    // Without a close coming, a further wait would find nothing readable and fail; with one,
    // reading goes on until end of stream closes the link.
    if (frames.size() == c.expected.size() && !c.closes) break;
  }
  EXPECT_EQ(c.expected, frames);
  EXPECT_EQ(c.open_after, given_up.open());
  // Once closed, the link must report fd -1 and an empty request id.
  if (!given_up.open()) {
    EXPECT_EQ(-1, given_up.fd());
    EXPECT_EQ("", given_up.request_id());
  }
}

// Defined above the instantiation, so it is built before the case values copy it; it equals the
// `reply` built in the test body.
const std::string kReply = Reply("1");

INSTANTIATE_TEST_SUITE_P(
    Streams, IpcGivenUpLinkTest,
    ::testing::Values(
        GivenUpCase{"reply_in_one_write", 0, {kReply}, false, {kReply}, true},
        GivenUpCase{"reply_begun_before_the_bound", 25, {kReply.substr(25)}, false, {kReply}, true},
        GivenUpCase{"reply_then_the_end", 0, {kReply}, true, {kReply}, false},
        GivenUpCase{"a_stray_frame_and_the_reply", 0, {Reply("7") + kReply}, false, {Reply("7"), kReply}, true},
        // Its end cannot be known: nothing after it can be trusted.
        GivenUpCase{"header_failing_its_checks", 0, {std::string(1, '\x29') + kReply.substr(1)}, false, {}, false},
        GivenUpCase{"closed_without_a_reply", 0, {}, true, {}, false}),
    [](const ::testing::TestParamInfo<GivenUpCase>& info) { return std::string(info.param.name); });

TEST(IpcGivenUpLinkAdoptTest, AdoptingAnotherConnectionClosesTheOneHeld) {
  SocketPair first;
  SocketPair second;
  IpcGivenUpLink given_up;
  given_up.Adopt(std::move(first.link), IpcFrameReader(), "1", std::chrono::steady_clock::now());
  given_up.Adopt(std::move(second.link), IpcFrameReader(), "2", std::chrono::steady_clock::now());
  EXPECT_EQ("2", given_up.request_id());
  // End of stream on the first peer's end shows that the link side of the first connection was
  // closed by the second Adopt.
  EXPECT_TRUE(zq_test::WaitForEndOfStream(first.peer.get(), 5000ms)) << "the first connection was kept";
  given_up.Close();
  EXPECT_FALSE(given_up.open());
  EXPECT_TRUE(zq_test::WaitForEndOfStream(second.peer.get(), 5000ms));
  std::vector<std::string> frames;
  // Read reports false when no connection is held and adds no frames.
  EXPECT_FALSE(given_up.Read(&frames)) << "nothing to read once closed";
  EXPECT_TRUE(frames.empty());
}

}  // namespace

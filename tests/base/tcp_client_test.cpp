/*
 * Exercises TcpClient against real loopback sockets: a ConnectedPair opens a listener, connects a
 * client to it and accepts the peer end, and each test then sends, receives, reconnects or
 * disconnects through the client while reading from or closing the raw peer. Sends are read by a
 * concurrent std::async task, so a frame larger than the socket buffers can drain while send
 * blocks. disconnect is called before the read is collected, so the reader sees end of stream
 * right after the frame. Stdout and stderr are captured to check the client's exact error and info
 * lines.
 */
#include "base/tcp_client.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>

#include "support/log_settings.h"
#include "support/loopback.h"
#include "support/ports.h"
#include "support/stdout_capture.h"

namespace {

using namespace std::chrono_literals;
using zq_test::UniqueFd;

// Every accepted send puts exactly this many bytes on the wire, whatever the payload length, so
// readers ask for one byte more to show that nothing follows the frame.
constexpr size_t kFrame = TcpClient::kFrameSize;

// A client connected to a raw loopback listener, and the listener's end.
struct ConnectedPair {
  // The listener must exist before the client connects, and accept runs only after the client's
  // constructor has connected, taking the connection from the backlog; tests check peer.valid()
  // before relying on it.
  ConnectedPair() {
    listener = zq_test::ListenOnLoopback(&port);
    client = std::make_unique<TcpClient>("127.0.0.1", port);
    peer = zq_test::AcceptWithin(listener.get(), 5s);
  }
  uint16_t port = 0;
  UniqueFd listener;
  std::unique_ptr<TcpClient> client;
  UniqueFd peer;
};

// The result of getsockopt is ignored, so the starting value of -1 is what comes back when the
// call fails.
int IntOption(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  getsockopt(fd, level, name, &value, &length);
  return value;
}

TEST(TcpClientTest, ShortPayloadLeavesAsOneWholeZeroPaddedFrame) {
  zq_test::ScopedLogSettings quiet(0, 3, "");
  ConnectedPair pair;
  ASSERT_TRUE(pair.client->connected);
  ASSERT_TRUE(pair.peer.valid());
  std::string payload(60, '\0');
  // Letters A to Z repeated make a payload with no zero byte, so the zero padding after it cannot
  // be mistaken for payload.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('A' + i % 26);

  // The frame may be larger than the socket buffers: read while it is sent.
  auto reading = std::async(std::launch::async, [&] { return zq_test::ReadBytes(pair.peer.get(), kFrame + 1, 10s); });
  // send returns 0 once the frame is written; the reader asks for kFrame + 1 bytes, so it stops
  // only at end of stream, which disconnect provides, or at its 10 s limit.
  EXPECT_EQ(0, pair.client->send(&payload[0], 60));
  pair.client->disconnect();
  EXPECT_TRUE(zq_test::IsZeroPaddedFrame(reading.get(), payload, kFrame));
}

TEST(TcpClientTest, PayloadSizesAtAndPastTheFrame) {
  zq_test::ScopedLogSettings quiet(0, 3, "");
  struct Case {
    const char* name;
    int length;
    int result;
    size_t bytes_on_wire;
  };
  // Lengths 0 and kFrame both yield one full frame; kFrame + 1 and -1 are refused with -1 and
  // nothing is written, which the reader sees as 0 bytes once disconnect closes the stream.
  const Case cases[] = {
      {"empty payload", 0, 0, kFrame},
      {"exactly one frame", static_cast<int>(kFrame), 0, kFrame},
      {"one byte too long", static_cast<int>(kFrame) + 1, -1, 0},
      {"negative length", -1, -1, 0},
  };
  std::string payload(kFrame + 1, '\0');
  // Bytes cycle through 1 to 251 and are never zero, so a payload byte always differs from
  // padding.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(1 + i % 251);
  for (const Case& c : cases) {
    // Each case gets a fresh connection, so bytes from one case cannot reach the reader of the
    // next.
    ConnectedPair pair;
    ASSERT_TRUE(pair.client->connected) << c.name;
    auto reading = std::async(std::launch::async, [&] { return zq_test::ReadBytes(pair.peer.get(), kFrame + 1, 10s); });
    EXPECT_EQ(c.result, pair.client->send(&payload[0], c.length)) << c.name;
    pair.client->disconnect();
    std::string received = reading.get();
    ASSERT_EQ(c.bytes_on_wire, received.size()) << c.name;
    // Only accepted sends are checked for content; for refused ones the size check above already
    // shows that nothing was sent.
    if (c.result == 0) {
      EXPECT_TRUE(zq_test::IsZeroPaddedFrame(received, payload.substr(0, static_cast<size_t>(c.length)), kFrame))
          << c.name;
    }
  }
}

TEST(TcpClientTest, ClosedPortGivesThreeErrorLinesAndOneQuickly) {
  // With no listener on this port, each connect attempt is refused (errno 111), and connect
  // returns 1; the expected stderr text is three identical lines.
  zq_test::ClosedTcpPort closed;
  const uint16_t port = closed.port();
  zq_test::StdoutCapture errors(STDERR_FILENO);
  auto started = std::chrono::steady_clock::now();
  TcpClient client;
  EXPECT_EQ(1, client.connect("127.0.0.1", port));
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_LT(elapsed, 2s) << "attempts must follow each other without a pause";
  EXPECT_FALSE(client.connected);
  // After the failed attempts sock holds -1 rather than the number of a closed descriptor.
  EXPECT_EQ(-1, client.sock) << "the failed socket is closed, not leaked";
  // The target is recorded even when no connection was made.
  EXPECT_EQ(port, client.port);
  EXPECT_EQ("127.0.0.1", client.host);
  const std::string line = "Error on connecting: 111  Connection refused\n";
  EXPECT_EQ(line + line + line, errors.Text());
}

TEST(TcpClientTest, KeepAliveProbingIsSwitchedOn) {
  ConnectedPair pair;
  ASSERT_TRUE(pair.client->connected);
  int fd = pair.client->sock;
  // The client enabled keepalive on connecting: first probe after 1 s idle, probes 1 s apart, and
  // 10 unanswered probes before the connection is dropped.
  EXPECT_EQ(1, IntOption(fd, SOL_SOCKET, SO_KEEPALIVE));
  EXPECT_EQ(1, IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE));
  EXPECT_EQ(1, IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL));
  EXPECT_EQ(10, IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT));
  // Called with -1, enable_keepalive returns -1, and this failure leaves hasError false.
  EXPECT_EQ(-1, pair.client->enable_keepalive(-1));
  EXPECT_FALSE(pair.client->hasError());
}

TEST(TcpClientTest, SendsToAGonePeerFailWithoutEndingTheProcess) {
  zq_test::ScopedLogSettings quiet(0, 3, "");
  ConnectedPair pair;
  ASSERT_TRUE(pair.client->connected);
  // Closing the accepted end and the listener leaves nothing on the loopback to take the client's
  // data.
  pair.peer.reset();
  pair.listener.reset();
  // The first frame may still be taken by the kernel; the reset that answers
  // it makes a later one fail. Without MSG_NOSIGNAL SIGPIPE would end the test.
  int failures = 0;
  // The loop stops at the first failure; the 20 tries bound it, and the expectation below requires
  // that a failure came within them.
  for (int i = 0; i < 20 && failures == 0; ++i) {
    if (pair.client->send(const_cast<char*>("ping"), 4) != 0) ++failures;
  }
  EXPECT_EQ(1, failures);

  TcpClient unconnected;
  // A default-constructed client has no socket: send refuses with -1 and sets the error that
  // hasError reports.
  EXPECT_EQ(-1, unconnected.send(const_cast<char*>("ping"), 4));
  EXPECT_TRUE(unconnected.hasError());
}

TEST(TcpClientTest, SendWithADeadlineDeliversTheWholeFrameToAReader) {
  zq_test::ScopedLogSettings quiet(0, 3, "");
  ConnectedPair pair;
  ASSERT_TRUE(pair.client->connected);
  auto reading = std::async(std::launch::async, [&] { return zq_test::ReadBytes(pair.peer.get(), kFrame + 1, 20s); });
  // The deadline overload returns 0 once the whole frame has been written before the time limit.
  EXPECT_EQ(0, pair.client->send(const_cast<char*>("ping"), 4, std::chrono::steady_clock::now() + 20s));
  pair.client->disconnect();
  EXPECT_TRUE(zq_test::IsZeroPaddedFrame(reading.get(), "ping", kFrame));
}

TEST(TcpClientTest, SendWithADeadlineGivesUpOnAPeerThatStopsReading) {
  zq_test::ScopedLogSettings settings(4, 3, "");
  zq_test::StdoutCapture capture;
  ConnectedPair pair;
  ASSERT_TRUE(pair.client->connected);
  ASSERT_TRUE(pair.peer.valid());
  // Small buffers on both ends, and a peer that never reads: far less than
  // a frame fits on the way.
  int small = 4096;
  // Shrinking both buffers after connect keeps the data in flight far below kFrame, so send waits
  // for room that never comes.
  setsockopt(pair.client->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(pair.peer.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto started = std::chrono::steady_clock::now();
  // Expected to return -1 no earlier than the deadline and to log the timeout on stdout through
  // the service log.
  EXPECT_EQ(-1, pair.client->send(const_cast<char*>("ping"), 4, started + 300ms));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s) << "the send did not end at its deadline";
  EXPECT_NE(std::string::npos, capture.Text().find("Service | ERROR: send failed: Connection timed out\n"))
      << capture.Text();

  TcpClient unconnected;
  // Without a socket the deadline overload fails with -1.
  EXPECT_EQ(-1, unconnected.send(const_cast<char*>("ping"), 4, std::chrono::steady_clock::now() + 20s));
}

TEST(TcpClientTest, SendWaitingForRoomServesTheWatchedSocket) {
  zq_test::ScopedLogSettings quiet(0, 3, "");
  ConnectedPair pair;
  ASSERT_TRUE(pair.client->connected);
  // A peer that reads only once the other socket's bytes have been taken,
  // as a camera software serving one connection at a time does, and a send
  // buffer far smaller than the frame, so that the send must wait for it.
  int small = 65536;
  setsockopt(pair.client->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  int other[2];
  // One end of this pair is passed to send as the watched descriptor; the byte written to the
  // other end makes it readable while send waits for room.
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other));
  UniqueFd watched(other[0]);
  UniqueFd writer(other[1]);
  std::promise<void> taken;
  // The reader starts only after the callback has set the promise (or after 10 s), so the frame
  // can drain only once send has served the watched socket.
  auto reading = std::async(std::launch::async, [&] {
    taken.get_future().wait_for(10s);
    return zq_test::ReadBytes(pair.peer.get(), kFrame, 20s);
  });
  ASSERT_EQ(1, write(writer.get(), "x", 1));
  int calls = 0;
  // The callback takes the pending byte, so the watched end is no longer readable, and releases
  // the reader; calls shows that it ran exactly once.
  int result = pair.client->send(const_cast<char*>("ping"), 4, std::chrono::steady_clock::now() + 10s, watched.get(),
                                 [&] {
                                   ++calls;
                                   char byte = 0;
                                   EXPECT_EQ(1, read(watched.get(), &byte, 1));
                                   taken.set_value();
                                   // Nothing more to watch from here on.
                                   return -1;
                                 });
  EXPECT_EQ(0, result) << "the send never went on after the watched socket was served";
  EXPECT_EQ(1, calls);
  EXPECT_TRUE(zq_test::IsZeroPaddedFrame(reading.get(), "ping", kFrame));
}

TEST(TcpClientTest, ReceiveTakesOneMessageAndReportsItsLength) {
  zq_test::ScopedLogSettings settings(4, 3, "");
  ConnectedPair pair;
  ASSERT_TRUE(pair.client->connected);
  // Leftovers of an earlier frame must not show behind a shorter message.
  memset(pair.client->frame_buffer.get(), 'x', kFrame);
  std::string message(300, 'm');
  // A single 300-byte write; recv returns 0 and sets recv_len to the number of bytes taken.
  ASSERT_EQ(300, ::send(pair.peer.get(), message.data(), message.size(), 0));

  zq_test::StdoutCapture capture;
  EXPECT_EQ(0, pair.client->recv());
  EXPECT_EQ(300, pair.client->recv_len);
  EXPECT_EQ(message, std::string(pair.client->frame_buffer.get(), 300));
  EXPECT_EQ(std::string(kFrame - 300, '\0'), std::string(pair.client->frame_buffer.get() + 300, kFrame - 300));

  // Closing the peer makes the next recv see end of stream: it still returns 0, with recv_len 0.
  pair.peer.reset();
  EXPECT_EQ(0, pair.client->recv());
  EXPECT_EQ(0, pair.client->recv_len);
  EXPECT_EQ("Service | INFO: recv\nService | INFO: recv length 300\n"
            "Service | INFO: recv\nService | INFO: recv length 0\n",
            capture.Text());
}

TEST(TcpClientTest, ReceiveErrorIsReported) {
  zq_test::ScopedLogSettings settings(4, 3, "");
  TcpClient client;
  zq_test::StdoutCapture out;
  zq_test::StdoutCapture errors(STDERR_FILENO);
  // A default client has sock -1, so recv fails with EBADF (9): it returns -1, leaves recv_len
  // negative, writes the error to stderr and logs the errno at DEBUG on stdout.
  EXPECT_EQ(-1, client.recv());
  EXPECT_GT(0, client.recv_len);
  EXPECT_EQ("recv failed: Bad file descriptor\n", errors.Text());
  EXPECT_NE(std::string::npos, out.Text().find("Service | DEBUG: recv length is -1,something is wrong 9\n"));
}

TEST(TcpClientTest, ReconnectClosesTheOldSocketFirst) {
  ConnectedPair first;
  ASSERT_TRUE(first.client->connected);
  uint16_t second_port = 0;
  UniqueFd second_listener = zq_test::ListenOnLoopback(&second_port);

  // Connecting again while connected closes the first socket, which the old peer sees as end of
  // stream, and opens a new one.
  EXPECT_EQ(0, first.client->connect("127.0.0.1", second_port));
  EXPECT_TRUE(first.client->connected);
  EXPECT_TRUE(zq_test::WaitForEndOfStream(first.peer.get(), 5s)) << "the old connection stays open";
  UniqueFd second_peer = zq_test::AcceptWithin(second_listener.get(), 5s);
  EXPECT_TRUE(second_peer.valid());
}

TEST(TcpClientTest, DisconnectAndAdoptedSockets) {
  TcpClient unconnected;
  // With no socket, disconnect does nothing and returns 0.
  EXPECT_EQ(0, unconnected.disconnect());
  EXPECT_EQ(-1, unconnected.sock);
  EXPECT_FALSE(unconnected.connected);

  int pipe_fds[2];
  ASSERT_EQ(0, pipe(pipe_fds));
  // Only the read end is kept; the adopting constructor takes any descriptor without connecting,
  // which is why host stays empty.
  close(pipe_fds[1]);
  {
    // An adopted descriptor belongs to the client and is closed with it, once.
    TcpClient adopted(pipe_fds[0]);
    EXPECT_TRUE(adopted.connected);
    EXPECT_EQ("", adopted.host);
    EXPECT_EQ(0, adopted.disconnect());
    EXPECT_FALSE(zq_test::DescriptorOpen(pipe_fds[0]));
    // A descriptor opened meanwhile with the same number is not closed again.
    int reused = dup(STDIN_FILENO);
    EXPECT_EQ(0, adopted.disconnect());
    EXPECT_TRUE(zq_test::DescriptorOpen(reused));
    close(reused);
  }
}

}  // namespace

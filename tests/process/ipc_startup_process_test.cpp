// Start-up's encoder-information request over the camera link: the real
// binary against the fake camera software on 127.0.0.1:9658.
#include <gtest/gtest.h>


#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/build_kind.h"
#include "support/cloud_backend.h"
#include "support/loopback.h"
#include "support/own_network.h"
#include "support/proc_figures.h"

namespace {

using namespace std::chrono_literals;
using zq_fakes::CameraPeerFault;

const char* const kLinkDown = "Service | ERROR: ipc link to 127.0.0.1:9658 down, reconnecting\n";
const char* const kLinkUp = "Service | INFO: ipc link to 127.0.0.1:9658 up again\n";

// Wake-ups (context switches, zq_test::CountWakeUps) a process may make over
// `seconds` while start-up waits for an absent camera software, from the
// periods of the threads that run meanwhile:
//   face fetch, a pass every 200 ms                        5 a second
//   SNMP agent, CPU and memory samples every second        2
//   IPC post thread, reconnecting after 0.5 s or more      2
//   HTTP worker, upgrade download: wait for work; main: pause()
// That is 9 a second; four times that for the switches one wake-up may take
// (a lock handed over, a line written to the log pipe, preemption on a busy
// machine), and 40 a second for a sanitizer runtime's threads of its own
// (thread sanitizer's background thread wakes some fifteen times a second).
// A thread polling every millisecond makes 1000 a second on its own.
long AbsentPeerWakeUpBudget(long seconds) { return seconds * (9 * 4 + (zq_test::kSanitizerBuild ? 40 : 0)); }

// Service 1 comes after authentication, which the cloud fake accepts at once.
class IpcStartupProcessTest : public zq_test::CloudProcessTest {
 protected:
  void SetUp() override { root_.WriteVersionConfig(zq_test::VersionConfig(3)); }
};

TEST_F(IpcStartupProcessTest, StartUpWaitsForTheDelayedReplyThenGoesOn) {
  auto& peer = StartCameraPeer(1500ms);
  auto service = StartService();
  ASSERT_TRUE(peer.WaitForRequests(1, 10s)) << service->Stdout();
  auto requests = peer.Requests();
  // The peer answers 1.5 s after the request came in, not before.
  const auto asked = requests[0].arrival;
  EXPECT_TRUE(requests[0].well_formed) << requests[0].problem;
  EXPECT_EQ("1", requests[0].request_id);
  EXPECT_NE(std::string::npos, requests[0].body.find("\"CommandType\":\"GetEncodeInfos\""));

  std::this_thread::sleep_until(asked + 700ms);
  // Only a look taken before the reply was due tells; a machine too busy to
  // take it in time leaves it to the order of the lines checked below.
  const std::string early = service->Stdout();
  if (std::chrono::steady_clock::now() < asked + 1500ms) {
    EXPECT_EQ(std::string::npos, early.find("config service response")) << "did not wait for the reply";
    EXPECT_EQ(std::string::npos, early.find("Start service 3")) << "start-up went on without the reply";
  }
  ASSERT_TRUE(service->WaitForStdout("Service | INFO: config service response: {\n", 10s)) << service->Stdout();
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 1500ms);

  std::string out = service->Stdout();
  size_t version = out.find("zq_camera_service major version: 3 \n");
  size_t start = out.find("Service | DEBUG: Start service 1\n");
  size_t sent = out.find("Service | INFO: config service sendmessage: ");
  size_t answered = out.find("\"RequestId\": \"1\",");
  ASSERT_NE(std::string::npos, version);
  ASSERT_NE(std::string::npos, start);
  ASSERT_NE(std::string::npos, sent);
  ASSERT_NE(std::string::npos, answered);
  EXPECT_LT(version, start);
  EXPECT_LT(start, sent);
  EXPECT_LT(sent, answered);
  // And then start-up goes on with the monitor.
  ASSERT_TRUE(service->WaitForStdout("Service | DEBUG: Start service 3\n", 10s)) << service->Stdout();
  EXPECT_LT(answered, service->Stdout().find("Service | DEBUG: Start service 3\n"));
  EXPECT_EQ(std::string::npos, service->Stderr().find("Error on connecting")) << "the link did not connect";
  EXPECT_TRUE(service->Running());
  EXPECT_EQ(1u, peer.Requests().size());
}

TEST_F(IpcStartupProcessTest, AbsentPeerCostsNoCpuAndStartUpGoesOnOnceItListens) {
  // Whatever else may listen on the fixed port, the fixed-ports lock keeps
  // this suite's own peers away; anything left means the check is void.
  if (zq_test::ConnectToLoopback(9658).valid()) GTEST_SKIP() << "something listens on 127.0.0.1:9658";
  root_.WriteBaseConfig(zq_test::CloudBaseConfig(cloud_, 1, 2));
  zq_test::CameraPeer late(0ms, CameraPeerFault::kNone, zq_test::CameraPeer::Listen::kLater);
  auto service = StartService();
  ASSERT_TRUE(service->WaitForStderr("Error on connecting: 111  Connection refused\n", 10s, 3)) << service->Stderr();
  ASSERT_TRUE(service->WaitForStdout("Service | INFO: config service sendmessage: ", 10s)) << service->Stdout();
  ASSERT_TRUE(service->WaitForStdout(kLinkDown, 10s)) << service->Stdout();

  // Waiting, not spinning: the link retries twice a second at most, and the
  // rest of the process wakes only at its own periods until start-up is
  // through.
  const auto before = zq_test::CountWakeUps(service->pid());
  std::this_thread::sleep_for(10s);
  const auto after = zq_test::CountWakeUps(service->pid());
  EXPECT_LT(after.total - before.total, AbsentPeerWakeUpBudget(10))
      << "context switches in 10 s while the peer was absent, by thread before:\n"
      << before.by_thread << "and after:\n"
      << after.by_thread;
  EXPECT_TRUE(service->Running());
  EXPECT_EQ(std::string::npos, service->Stdout().find("config service response"));
  EXPECT_EQ(std::string::npos, service->Stdout().find("Start service 3"));
  // The initial connection's errors, then nothing per attempt.
  EXPECT_EQ(3u, zq_test::CountOccurrences(service->Stderr(), "Error on connecting:"));
  EXPECT_EQ(1u, zq_test::CountOccurrences(service->Stdout(), kLinkDown));
  EXPECT_EQ(0u, zq_test::CountOccurrences(service->Stdout(), "Service | INFO: send\n")) << "sent without a link";

  late.Start();
  ASSERT_TRUE(cloud_.WaitForReports(zq_test::CloudBackendFake::kHeartbeatPath, 1, 10s)) << service->Stdout();
  auto requests = late->Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_TRUE(requests[0].well_formed) << requests[0].problem;
  EXPECT_EQ("1", requests[0].request_id);
  EXPECT_EQ(1u, zq_test::CountOccurrences(service->Stdout(), kLinkUp));
  EXPECT_EQ(1u, zq_test::CountOccurrences(service->Stdout(), kLinkDown));
}

// The camera software as a device meets it: late, restarting, writing its
// answer in pieces or merged with another frame, or answering at length.
TEST_F(IpcStartupProcessTest, AnswerHoldingANumberNoDoubleHoldsEndsTheWait) {
  // Such a reply cannot be written out again, so the log shows it as null;
  // its request id must still be read, or start-up would wait for good.
  root_.WriteBaseConfig(zq_test::CloudBaseConfig(cloud_, 1, 2));
  zq_test::CameraPeer peer(0ms, CameraPeerFault::kHugeNumber);
  auto service = StartService();
  ASSERT_TRUE(cloud_.WaitForReports(zq_test::CloudBackendFake::kHeartbeatPath, 1, 10s)) << service->Stdout();
  EXPECT_NE(std::string::npos, service->Stdout().find("Service | INFO: config service response: null\n"))
      << service->Stdout();
  EXPECT_EQ(1u, peer->Requests().size());
}

TEST_F(IpcStartupProcessTest, StartUpCompletesWhateverWayThePeerWritesItsAnswer) {
  root_.WriteBaseConfig(zq_test::CloudBaseConfig(cloud_, 1, 2));
  using Peer = zq_fakes::CameraIpcPeer;
  struct Case {
    const char* name;
    CameraPeerFault mode;
    bool listens_late;     // comes up 2 s after the service
    size_t requests;       // what the peer receives: a request lost with its connection goes again
    bool link_drops_once;  // the link logs going down and coming back once
    std::vector<std::string> dropped;  // ids of frames that came before the answer, dropped unasked for
    const char* log;                   // a line that shows how the answer came ("" for none)
  };
  const Case cases[] = {
      {"late start", CameraPeerFault::kNone, true, 1, true, {}, ""},
      {"header then body", CameraPeerFault::kSplitHeaderBody, false, 1, false, {}, ""},
      {"byte by byte", CameraPeerFault::kByteByByte, false, 1, false, {}, ""},
      {"200 KiB body", CameraPeerFault::kLargeBody, false, 1, false, {}, ""},
      {"closed unanswered, then answers", CameraPeerFault::kCloseThenAnswer, false, 2, true, {}, ""},
      {"two frames in one send", CameraPeerFault::kMergedReplies, false, 1, false, {Peer::UnaskedId("1")}, ""},
      // A camera software answering an abandoned request late, or repeating
      // itself: frames nobody asked for, each in a write of its own.
      {"a stray frame, then the answer in a later write", CameraPeerFault::kStrayFirst, false, 1, false,
       {Peer::StrayId("1", 1)}, ""},
      {"several stray frames, then the answer", CameraPeerFault::kStraysFirst, false, 1, false,
       {Peer::StrayId("1", 1), Peer::StrayId("1", 2), Peer::StrayId("1", 3)}, ""},
      {"a stray frame after the answer", CameraPeerFault::kStrayAfter, false, 1, false, {}, ""},
      {"the answer twice", CameraPeerFault::kRepeatedReply, false, 1, false, {}, ""},
      // Accepted and never answered: the link gives up on the connection
      // after its bound and asks again on a new one.
      {"silent first connection, then answers", CameraPeerFault::kSilentThenAnswer, false, 2, true, {},
       "Service | ERROR: ipc no reply for request \"1\" within 10000 ms\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t heartbeats = cloud_.Reports(zq_test::CloudBackendFake::kHeartbeatPath).size();
    zq_test::CameraPeer peer(0ms, c.mode,
                             c.listens_late ? zq_test::CameraPeer::Listen::kLater : zq_test::CameraPeer::Listen::kNow);
    auto service = StartService();
    if (c.listens_late) {
      std::this_thread::sleep_for(2s);
      peer.Start();
    }
    // The link's bound on a silent peer (10 s), its first pause and the
    // exchange itself, with room for a busy machine.
    ASSERT_TRUE(peer->WaitForReplies(1, 40s)) << service->Stdout();
    // Start-up is through once the businesses send their first heartbeat,
    // which they do a heartbeat period after the answer.
    ASSERT_TRUE(cloud_.WaitForReports(zq_test::CloudBackendFake::kHeartbeatPath, heartbeats + 1, 10s))
        << service->Stdout();
    ASSERT_TRUE(service->WaitForStdout("Service | INFO: config service response: {\n", 1s)) << service->Stdout();
    auto reports = cloud_.Reports(zq_test::CloudBackendFake::kHeartbeatPath);
    auto answered = peer->Requests().back().replied_at;
    EXPECT_LT(reports[heartbeats].raw.arrival - answered, 10s);

    std::string out = service->Stdout();
    EXPECT_NE(std::string::npos, out.find("\"RequestId\": \"1\",")) << out;
    EXPECT_EQ(std::string::npos, out.find("Service | ERROR: Parse raw data")) << out;
    auto requests = peer->Requests();
    ASSERT_EQ(c.requests, requests.size());
    for (const auto& request : requests) {
      EXPECT_TRUE(request.well_formed) << request.problem;
      EXPECT_EQ("1", request.request_id);
    }
    // Answered the first time it got through, and not sent again after that.
    EXPECT_TRUE(requests.back().replied);
    for (size_t i = 0; i + 1 < requests.size(); ++i) EXPECT_FALSE(requests[i].replied);
    EXPECT_EQ(c.link_drops_once ? 1u : 0u, zq_test::CountOccurrences(out, kLinkDown)) << out;
    EXPECT_EQ(c.link_drops_once ? 1u : 0u, zq_test::CountOccurrences(out, kLinkUp)) << out;
    // Each frame nobody asked for is dropped once, and before the answer is shown.
    size_t shown = out.find("Service | INFO: config service response: {\n");
    for (const std::string& id : c.dropped) {
      std::string line = "ipc reply dropped: no request waits for id \"" + id + "\"\n";
      EXPECT_EQ(1u, zq_test::CountOccurrences(out, line)) << line << out;
      EXPECT_LT(out.find(line), shown) << line;
    }
    if (c.log[0] != '\0') {
      EXPECT_EQ(1u, zq_test::CountOccurrences(out, c.log)) << out;
    }
    EXPECT_TRUE(service->Running());
    service->Kill();
  }
}

// A camera software slower than the link's first bound, as one busy at boot
// is: each row a camera software, one test each so that they wait side by
// side. The link waits 10 s, then 20, 40 ... for a request's reply, asking
// again on a new connection each time, and reads the connections it gave up
// for replies that come after the bound.
struct SlowPeerCase {
  const char* name;
  std::chrono::milliseconds delay;  // after each request's arrival
  size_t silent_connections;        // the first ones never answer
  size_t max_requests;              // sends the peer may see before start-up goes on
  std::chrono::seconds heartbeat_within;  // of the service's start
  std::vector<const char*> time_outs;     // each logged exactly once, in this order
  bool late_reply;                        // the log says a reply came after the bound
};

void PrintTo(const SlowPeerCase& c, std::ostream* out) { *out << c.name; }

class IpcSlowPeerProcessTest : public IpcStartupProcessTest, public ::testing::WithParamInterface<SlowPeerCase> {};

TEST_P(IpcSlowPeerProcessTest, StartUpGoesOnOnceTheCameraSoftwareAnswers) {
  const SlowPeerCase& c = GetParam();
  root_.WriteBaseConfig(zq_test::CloudBaseConfig(cloud_, 1, 2));
  zq_fakes::CameraIpcPeer::Options options;
  options.delay = c.delay;
  options.silent_connections = c.silent_connections;
  zq_test::CameraPeer peer(options);
  const auto started = std::chrono::steady_clock::now();
  auto service = StartService();
  ASSERT_TRUE(cloud_.WaitForReports(zq_test::CloudBackendFake::kHeartbeatPath, 1, c.heartbeat_within))
      << service->Stdout();
  const auto first_heartbeat = cloud_.Reports(zq_test::CloudBackendFake::kHeartbeatPath)[0].raw.arrival;
  std::string out = service->Stdout();
  const auto late = zq_test::LinesWith(out, "Service | ERROR: ipc reply for request \"1\" came after ");
  std::cout << c.name << ": first heartbeat " << std::chrono::duration<double>(first_heartbeat - started).count()
            << " s after start, requests sent " << peer->Requests().size() << (late.empty() ? "" : ", ")
            << (late.empty() ? "" : late[0]) << "\n";

  EXPECT_NE(std::string::npos, out.find("\"RequestId\": \"1\",")) << out;
  auto requests = peer->Requests();
  EXPECT_LE(requests.size(), c.max_requests);
  for (const auto& request : requests) EXPECT_EQ("1", request.request_id);
  size_t at = 0;
  for (const char* bound : c.time_outs) {
    const std::string line = std::string("Service | ERROR: ipc no reply for request \"1\" within ") + bound + " ms\n";
    EXPECT_EQ(1u, zq_test::CountOccurrences(out, line)) << line << out;
    size_t found = out.find(line);
    EXPECT_TRUE(found != std::string::npos && found >= at) << "out of order: " << line;
    at = found == std::string::npos ? at : found;
  }
  EXPECT_EQ(c.time_outs.size(), zq_test::CountOccurrences(out, "ipc no reply for request")) << out;
  ASSERT_EQ(c.late_reply ? 1u : 0u, late.size()) << out;
  if (c.late_reply) {
    // Measured from the send on the connection it came back on: the
    // camera software's own delay, not the time since the request went again.
    long waited = std::stol(late[0].substr(late[0].rfind("after ") + 6));
    EXPECT_GE(waited, c.delay.count()) << late[0];
    EXPECT_LT(waited, c.delay.count() + 5000) << late[0];
    EXPECT_LT(out.find(late[0]), out.find("Service | INFO: config service response: {\n")) << out;
  }
  EXPECT_TRUE(service->Running());
}

INSTANTIATE_TEST_SUITE_P(
    CameraSoftware, IpcSlowPeerProcessTest,
    ::testing::Values(
        // Just past the first bound, every time: the reply to the first send
        // comes on the connection given up, while the request waits again
        // on a new one.
        SlowPeerCase{"answers_after_12_s", 12s, 0, 3, 60s, {"10000"}, true},
        // Well within the first bound (3 s to spare for a loaded machine):
        // nothing times out and the request goes once.
        SlowPeerCase{"answers_after_7_s", 7s, 0, 1, 30s, {}, false},
        // Hung on its first three connections: 10, 20 and 40 s bounds, and
        // pauses of 0.5, 1 and 2 s before the next connections.
        SlowPeerCase{"silent_on_three_connections_then_answers", 0ms, 3, 4, 120s, {"10000", "20000", "40000"},
                     false}),
    [](const ::testing::TestParamInfo<SlowPeerCase>& info) { return std::string(info.param.name); });

// A single-threaded camera software, which accepts the next connection only
// once the one it serves has ended, leaves its first request unanswered, on
// a board whose TCP buffers (net.ipv4.tcp_wmem and tcp_rmem, capped in the
// test's own network) cannot hold a whole 1 MiB request frame for a
// connection it has not accepted yet. The connection given up after the
// bound must not keep the camera software from the request sent again.
struct SmallBuffersCase {
  const char* name;
  long max_buffer;  // bytes
};

void PrintTo(const SmallBuffersCase& c, std::ostream* out) { *out << c.name; }

class IpcSingleConnectionProcessTest : public IpcStartupProcessTest,
                                       public ::testing::WithParamInterface<SmallBuffersCase> {};

TEST_P(IpcSingleConnectionProcessTest, FirstRequestLeftUnansweredHoldsNothingUp) {
  const SmallBuffersCase& c = GetParam();
  std::string why;
  if (!zq_test::LimitTcpBuffers(c.max_buffer, &why)) GTEST_SKIP() << "cannot cap the TCP buffers: " << why;
  root_.WriteBaseConfig(zq_test::CloudBaseConfig(cloud_, 1, 2));
  zq_fakes::CameraIpcPeer::Options options;
  options.one_connection_at_a_time = true;
  options.silent_connections = 1;
  zq_test::CameraPeer peer(options);
  const auto started = std::chrono::steady_clock::now();
  auto service = StartService();
  ASSERT_TRUE(cloud_.WaitForReports(zq_test::CloudBackendFake::kHeartbeatPath, 1, 60s))
      << "no report within 60 s of the start; the camera software accepted " << peer->Connections()
      << " connections and read " << peer->Requests().size() << " requests\n"
      << service->Stdout();
  const auto first_heartbeat = cloud_.Reports(zq_test::CloudBackendFake::kHeartbeatPath)[0].raw.arrival;
  std::cout << c.name << ": first heartbeat " << std::chrono::duration<double>(first_heartbeat - started).count()
            << " s after start, " << peer->Connections() << " connections accepted, " << peer->Requests().size()
            << " requests read\n";

  std::string out = service->Stdout();
  EXPECT_NE(std::string::npos, out.find("\"RequestId\": \"1\",")) << out;
  auto requests = peer->Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_FALSE(requests.front().replied);
  EXPECT_TRUE(requests.back().replied);
  for (const auto& request : requests) EXPECT_EQ("1", request.request_id);
  // The first connection was let go, and only then could the camera
  // software take the request again.
  auto ended = peer->EndedConnections();
  ASSERT_FALSE(ended.empty());
  EXPECT_EQ(1u, ended.front());
  EXPECT_EQ(1u, zq_test::CountOccurrences(out, "Service | ERROR: ipc no reply for request \"1\" within 10000 ms\n"))
      << out;
  EXPECT_TRUE(service->Running());
}

INSTANTIATE_TEST_SUITE_P(
    BoardBuffers, IpcSingleConnectionProcessTest,
    ::testing::Values(SmallBuffersCase{"tcp_buffers_875_KB", 875 * 1024},
                      SmallBuffersCase{"tcp_buffers_512_KB", 512 * 1024}),
    [](const ::testing::TestParamInfo<SmallBuffersCase>& info) { return std::string(info.param.name); });

TEST_F(IpcStartupProcessTest, MisbehavingPeerLeavesStartUpWaitingWithoutACrash) {
  struct Case {
    CameraPeerFault fault;
    const char* log;  // shows the process took the reply and dropped it ("" when nothing comes)
    bool times_out;   // no reply to the request comes on the connection, which is given up after the bound
  };
  const Case cases[] = {
      {CameraPeerFault::kSilent, "Service | INFO: recv\n", true},
      {CameraPeerFault::kCloseAfterRequest, "Service | INFO: recv length 0\n", false},
      {CameraPeerFault::kWrongId, "ipc reply dropped: no request waits for id \"not-1\"\n", true},
      {CameraPeerFault::kBodyType2, "Service | ERROR: Non json type not support\n", true},
  };
  const char* const no_reply = "Service | ERROR: ipc no reply for request \"1\" within 10000 ms\n";
  for (const Case& c : cases) {
    const char* name = zq_fakes::CameraPeerFaultName(c.fault);
    auto& peer = StartCameraPeer(0ms, c.fault);
    auto service = StartService();
    ASSERT_TRUE(peer.WaitForRequests(1, 10s)) << name;
    EXPECT_TRUE(service->WaitForStdout(c.log, 10s)) << name << ": " << service->Stdout();
    // The request goes again on a new connection: after the bound when the
    // peer keeps the connection (start-up used to wait on it for good),
    // after the first pause when it closes it.
    ASSERT_TRUE(peer.WaitForRequests(2, 30s)) << name << ": " << service->Stdout();
    for (const auto& request : peer.Requests()) EXPECT_EQ("1", request.request_id) << name;
    EXPECT_LE(2u, peer.Connections()) << name;
    if (c.times_out) {
      EXPECT_TRUE(service->WaitForStdout(no_reply, 10s)) << name << ": " << service->Stdout();
    }
    EXPECT_TRUE(service->Running()) << name;
    EXPECT_EQ(std::string::npos, service->Stdout().find("config service response")) << name;
    EXPECT_EQ(std::string::npos, service->Stdout().find("Start service 3")) << name;
    service->Kill();
  }
}

}  // namespace

// Receivers named by host, in a forked copy of the test running the agent
// (the agent library is process-wide and its thread never ends), with the
// real snmptrapd as receivers. The names are the test's own: its look-up
// answers them, so none reaches a name server.
#include "snmp/notification_sinks.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "snmp/cpu_ratio_trap.h"
#include "snmp/memory_free_trap.h"
#include "snmp/snmp_service.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/snmp_tools.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kMemoryNotification = ".1.0.0.3.0.1";

// Seconds on the monotonic clock, which the forked agent and the test share.
double MonotonicSeconds(Clock::time_point at = Clock::now()) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

// Names ending in "receiver.example.invalid" are 127.0.0.1;
// "late.example.invalid" is too, but its look-up returns only once the test
// writes to `release_fifo`; nothing else has an address. Each look-up is
// written to standard output with the moment it began:
// "[12345.678] looking up name\n".
SinkNameResolver::Lookup TestNames(const std::string& release_fifo) {
  return [release_fifo](const std::string& name, bool) -> std::optional<std::string> {
    printf("[%.3f] looking up %s\n", MonotonicSeconds(), name.c_str());
    const std::string receiver = "receiver.example.invalid";
    if (name.size() >= receiver.size() && name.compare(name.size() - receiver.size(), receiver.size(), receiver) == 0) {
      return std::string("127.0.0.1");
    }
    if (name == "late.example.invalid") {
      int fifo = open(release_fifo.c_str(), O_RDONLY | O_CLOEXEC);
      char byte = 0;
      if (fifo >= 0) {
        (void)!read(fifo, &byte, 1);
        close(fifo);
      }
      return std::string("127.0.0.1");
    }
    return std::nullopt;
  };
}

// The moments `name` was looked up, from the lines TestNames wrote.
std::vector<double> LookUpMoments(const std::string& out, const std::string& name) {
  const std::string tail = "] looking up " + name;
  std::vector<double> moments;
  for (const std::string& line : zq_test::LinesWith(out, tail)) {
    if (line[0] == '[' && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
      moments.push_back(strtod(line.c_str() + 1, nullptr));
    }
  }
  return moments;
}

class NotificationSinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.AddSnmpTrapSink(numeric_.port());
    // Short of free memory all along: a notification at the first poll, a
    // second after the start, then every 5 s.
    zq_test::WriteFile(stat_, "cpu  10 0 0 90 0 0 0 0 0 0\n");
    zq_test::WriteFile(meminfo_, "MemTotal: 2048000 kB\nMemFree: 100000 kB\n");
    ASSERT_EQ(0, mkfifo(release_fifo_.c_str(), 0600));
  }

  std::unique_ptr<zq_test::ChildProcess> StartAgent(unsigned int lookup_bound_seconds) {
    std::string stat = stat_;
    std::string meminfo = meminfo_;
    SinkNameResolver::Lookup names = TestNames(release_fifo_);
    return std::make_unique<zq_test::ChildProcess>(environment_.env, [=] {
      g_zq_log_config = 4;
      g_zq_log_record_type = 3;
      g_zq_log_app_name = "Service";
      SetCpuRatioTrapStatPathForTest(stat);
      SetMemoryFreeTrapMeminfoPathForTest(meminfo);
      SetSinkNameLookupForTest(names, lookup_bound_seconds);
      zq_camera_service::SnmpService::netsnmp_agent_init();
      for (;;) pause();
    });
  }

  // Lets the look-up of "late.example.invalid" return.
  void ReleaseLateLookUp() {
    int fifo = open(release_fifo_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fifo, 0);
    EXPECT_EQ(1, write(fifo, "x", 1));
    close(fifo);
  }

  zq_test::TempDir files_ = zq_test::TempDir::InMemory("zqsinks");
  std::string stat_ = files_ / "stat";
  std::string meminfo_ = files_ / "meminfo";
  std::string release_fifo_ = files_ / "release";
  zq_test::ServiceEnvironment environment_{files_ / "root"};
  zq_test::TrapReceiver numeric_;
};

TEST_F(NotificationSinksTest, NamedReceiversOpenFromTheirAddressAndOneWithoutAnAddressWaitsOutItsPause) {
  zq_test::TrapReceiver named_udp;
  zq_test::TrapReceiver named_tcp(true);
  environment_.AddSnmpConfLines(
      "trap2sink udp-receiver.example.invalid:" + std::to_string(named_udp.port()) + " public\n" +
      "trap2sink tcp:tcp-receiver.example.invalid:" + std::to_string(named_tcp.port()) + " public\n" +
      "trap2sink unknown.example.invalid public\n");
  auto agent = StartAgent(30);
  // The agent thread says so as it enters its loop, whose first pass runs
  // the first look-ups.
  ASSERT_TRUE(agent->WaitForStdout("NET-SNMP test\n", 20s)) << agent->Stdout();
  const double agent_up = MonotonicSeconds();

  ASSERT_TRUE(numeric_.WaitFor(kMemoryNotification, 1, 20s)) << agent->Stdout();
  EXPECT_TRUE(named_udp.WaitFor(kMemoryNotification, 1, 5s)) << agent->Stdout();
  EXPECT_TRUE(named_tcp.WaitFor(kMemoryNotification, 1, 5s)) << agent->Stdout();

  // Looked up at the start, again after 5 s, then after 10 s; said down once.
  ASSERT_TRUE(agent->WaitForStdout("looking up unknown.example.invalid\n", 15s, 2)) << agent->Stdout();
  const std::vector<double> moments = LookUpMoments(agent->Stdout(), "unknown.example.invalid");
  ASSERT_EQ(2u, moments.size()) << agent->Stdout();
  // The first at once, not after a pause of 5 s (the agent may have been up
  // a moment before the test saw it say so: never much later).
  EXPECT_LT(moments[0] - agent_up, 2.5)
      << "first look-up " << moments[0] - agent_up << " s after the agent was seen up";
  // The pause runs from the answer, which comes just after the look-up
  // began: never shorter than 5 s, and a pause of 10 s would be past the
  // bound by a second, whatever held the agent up before.
  const double pause = moments[1] - moments[0];
  printf("[ figures  ] first look-up %.3f s after the agent was seen up, the second %.3f s after the first\n",
         moments[0] - agent_up, pause);
  EXPECT_GT(pause, 4.5) << "looked up again " << pause << " s after the first";
  EXPECT_LT(pause, 9.0) << "looked up again " << pause << " s after the first";
  ASSERT_TRUE(agent->WaitForStdout(
      "notification receiver unknown.example.invalid still unreachable, next try in 10 s\n", 5s));
  const std::string out = agent->Stdout();
  EXPECT_EQ(1u, zq_test::CountOccurrences(
                    out, "ERROR: notification receiver unknown.example.invalid unreachable, next try in 5 s\n"))
      << out;
  EXPECT_EQ(2u, zq_test::CountOccurrences(out, "looking up unknown.example.invalid\n")) << out;
  // The receivers that opened are not looked up again.
  EXPECT_EQ(1u, zq_test::CountOccurrences(out, "looking up udp-receiver.example.invalid\n")) << out;
  EXPECT_EQ(1u, zq_test::CountOccurrences(out, "looking up tcp-receiver.example.invalid\n")) << out;
  EXPECT_EQ(1u, zq_test::CountOccurrences(out, "notification receiver tcp:tcp-receiver.example.invalid:")) << out;
}

TEST_F(NotificationSinksTest, ALookUpThatNeverReturnsLeavesTheAgentServingAndItsLateAnswerIsUsedAtOnce) {
  zq_test::TrapReceiver late;
  zq_test::TrapReceiver behind;
  environment_.AddSnmpConfLines("trap2sink late.example.invalid:" + std::to_string(late.port()) + " public\n" +
                                "trap2sink behind-receiver.example.invalid:" + std::to_string(behind.port()) +
                                " public\n");
  auto agent = StartAgent(2);
  ASSERT_TRUE(agent->WaitForStdout("looking up late.example.invalid\n", 20s)) << agent->Stdout();

  // While the look-up hangs: every question answered, every notification at
  // the numeric receiver, until the hanging one is past its bound (2 s) and
  // its pause (5 s) and due again only in 10 s. Questions once a second.
  const std::string due_again = "notification receiver late.example.invalid:" + std::to_string(late.port()) +
                                " still unreachable, next try in 10 s\n";
  const auto hanging = Clock::now();
  int asked = 0;
  int unanswered = 0;
  bool late_due_again = false;
  while (!late_due_again && asked < 30) {
    const auto at = Clock::now();
    if (zq_test::SnmpGet(environment_.snmp_port, {".1.3.6.1.2.1.1.3.0"}).empty()) ++unanswered;
    ++asked;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at + 1s - Clock::now());
    late_due_again = agent->WaitForStdout(due_again, std::max(left, std::chrono::milliseconds(0)));
  }
  ASSERT_TRUE(late_due_again) << agent->Stdout();
  // What the agent said and sent while the look-up hung; the answer comes
  // at once.
  const std::string out = agent->Stdout();
  const bool late_had_none = late.Notifications().empty();
  const bool behind_had_none = behind.Notifications().empty();
  ReleaseLateLookUp();
  const auto released = Clock::now();

  EXPECT_EQ(0, unanswered) << "of " << asked;
  EXPECT_GE(asked, 3);
  EXPECT_GE(numeric_.Notifications(kMemoryNotification).size(), 2u);
  // Both count as down once past the bound; the one behind was not even
  // looked up, and the hanging one is not asked for twice.
  EXPECT_NE(std::string::npos, out.find("ERROR: notification receiver late.example.invalid:")) << out;
  EXPECT_NE(std::string::npos, out.find("ERROR: notification receiver behind-receiver.example.invalid:")) << out;
  EXPECT_EQ(1u, zq_test::CountOccurrences(out, "looking up late.example.invalid\n")) << out;
  EXPECT_EQ(0u, zq_test::CountOccurrences(out, "looking up behind-receiver.example.invalid\n")) << out;
  EXPECT_TRUE(late_had_none);
  EXPECT_TRUE(behind_had_none);

  // The answers come just after the next try was set 10 s away: both
  // receivers open at once and get the next notification, due within its
  // 5 s period. Had they waited for that try, 10 s would pass first: the
  // bound is 3 s over the period, 2 s short of that try.
  EXPECT_TRUE(late.WaitFor(kMemoryNotification, 1, 20s)) << agent->Stdout();
  EXPECT_TRUE(behind.WaitFor(kMemoryNotification, 1, 20s)) << agent->Stdout();
  const double after_release = std::chrono::duration<double>(Clock::now() - released).count();
  const double after_hang = std::chrono::duration<double>(released - hanging).count();
  printf("[ figures  ] released %.3f s into the hang, %d questions; both receivers had a notification %.3f s later\n",
         after_hang, asked, after_release);
  EXPECT_LT(after_release, 8.0) << "the late answer waited for the next try; released " << after_hang
                                << " s into the hang";
  EXPECT_EQ(1u, zq_test::CountOccurrences(agent->Stdout(), "looking up behind-receiver.example.invalid\n"));
}

}  // namespace

// Receivers named by host, in a forked copy of the test running the agent
// (the agent library is process-wide and its thread never ends), with the
// real snmptrapd as receivers. The names are the test's own: its look-up
// answers them, so none reaches a name server.
#include "snmp/notification_sinks.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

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

// Names ending in "receiver.example.invalid" are 127.0.0.1;
// "late.example.invalid" is too, but its look-up returns only once the test
// writes to `release_fifo`; nothing else has an address. Each look-up is
// written to standard output.
SinkNameResolver::Lookup TestNames(const std::string& release_fifo) {
  return [release_fifo](const std::string& name, bool) -> std::optional<std::string> {
    printf("looking up %s\n", name.c_str());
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
  const auto started = Clock::now();
  auto agent = StartAgent(30);

  ASSERT_TRUE(numeric_.WaitFor(kMemoryNotification, 1, 20s)) << agent->Stdout();
  EXPECT_TRUE(named_udp.WaitFor(kMemoryNotification, 1, 5s)) << agent->Stdout();
  EXPECT_TRUE(named_tcp.WaitFor(kMemoryNotification, 1, 5s)) << agent->Stdout();

  // Looked up at the start, again after 5 s, then after 10 s; said down once.
  ASSERT_TRUE(agent->WaitForStdout("looking up unknown.example.invalid\n", 15s, 2)) << agent->Stdout();
  const double second = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_GT(second, 4.5);
  EXPECT_LT(second, 9.0);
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
  // the numeric receiver.
  const auto hanging = Clock::now();
  int unanswered = 0;
  for (int i = 0; i < 8; ++i) {
    const auto asked = Clock::now();
    if (zq_test::SnmpGet(environment_.snmp_port, {".1.3.6.1.2.1.1.3.0"}).empty()) ++unanswered;
    std::this_thread::sleep_until(asked + 1s);
  }
  EXPECT_EQ(0, unanswered);
  EXPECT_GE(numeric_.Notifications(kMemoryNotification).size(), 2u);
  // Both count as down once past the bound; the one behind was not even
  // looked up, and the hanging one is not asked for twice.
  std::string out = agent->Stdout();
  EXPECT_NE(std::string::npos, out.find("ERROR: notification receiver late.example.invalid:")) << out;
  EXPECT_NE(std::string::npos, out.find("ERROR: notification receiver behind-receiver.example.invalid:")) << out;
  EXPECT_NE(std::string::npos, out.find("notification receiver late.example.invalid:" + std::to_string(late.port()) +
                                        " still unreachable, next try in 10 s\n"))
      << out;
  EXPECT_EQ(1u, zq_test::CountOccurrences(out, "looking up late.example.invalid\n")) << out;
  EXPECT_EQ(0u, zq_test::CountOccurrences(out, "looking up behind-receiver.example.invalid\n")) << out;
  EXPECT_TRUE(late.Notifications().empty());
  EXPECT_TRUE(behind.Notifications().empty());

  // The answers come late, well before the next tries (10 s after the one at
  // about 7 s): both receivers open at once and get the next notification.
  ReleaseLateLookUp();
  const auto released = Clock::now();
  EXPECT_TRUE(late.WaitFor(kMemoryNotification, 1, 10s)) << agent->Stdout();
  EXPECT_TRUE(behind.WaitFor(kMemoryNotification, 1, 10s)) << agent->Stdout();
  const double after_release = std::chrono::duration<double>(Clock::now() - released).count();
  const double after_hang = std::chrono::duration<double>(released - hanging).count();
  EXPECT_LT(after_release, 6.5) << "the late answer waited for the next try; released " << after_hang
                                << " s into the hang";
  EXPECT_EQ(1u, zq_test::CountOccurrences(agent->Stdout(), "looking up behind-receiver.example.invalid\n"));
}

}  // namespace

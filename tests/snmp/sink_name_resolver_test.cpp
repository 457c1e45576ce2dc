// The resolver against the library's own event loop, run here as the agent
// thread runs it, ticking to show that the loop never waits for a look-up.
// The look-ups are the test's own: names never reach a name server from here.
#include "snmp/sink_name_resolver.h"

#include <gtest/gtest.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "support/agent_loop.h"
#include "support/files.h"
#include "support/proc_figures.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Answer = std::optional<std::string>;

// A look-up that returns only once the test lets it (or the test ends), or
// after kLongestHang at the latest: a loop that the look-up holds up then
// fails the test instead of hanging it.
class Gate {
 public:
  static constexpr std::chrono::seconds kLongestHang{20};

  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    arrived_.notify_all();
    opened_.wait_for(lock, kLongestHang, [this] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  bool WaitForArrival(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, limit, [this] { return waiting_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  std::condition_variable arrived_;
  int waiting_ = 0;
  bool open_ = false;
};

// The test's own names: "receiver.example.invalid" is 192.0.2.7 (2001:db8::7
// in IPv6), "hung.example.invalid" returns when the gate opens, nothing else
// has an address.
struct Names {
  Gate gate;
  std::mutex mutex;
  std::vector<std::string> asked;

  Answer LookUp(const std::string& name, bool ipv6) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      asked.push_back(name);
    }
    if (name == "hung.example.invalid") {
      gate.Wait();
      return std::nullopt;
    }
    if (name == "receiver.example.invalid") return std::string(ipv6 ? "2001:db8::7" : "192.0.2.7");
    return std::nullopt;
  }
};

// The thread named `name` in this process: its voluntary context switches,
// -1 when there is none.
long ContextSwitchesOf(const std::string& name) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  long switches = -1;
  while (dirent* entry = readdir(tasks)) {
    std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::string comm = zq_test::ReadFile(task + "/comm");
    if (comm != name + "\n") continue;
    switches = zq_test::StatusFigure(task + "/status", "voluntary_ctxt_switches");
  }
  closedir(tasks);
  return switches;
}

class SinkNameResolverTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(loop_.ticking()); }
  void TearDown() override {
    // A look-up still held must return before the resolver can end.
    names_.gate.Open();
    resolver_.reset();
  }

  void RunLoopUntil(const std::function<bool()>& done, std::chrono::seconds limit) { loop_.RunUntil(done, limit); }

  // Asks for `name`; the answer lands in `*answer`, `*calls` counts them.
  bool Ask(const std::string& name, bool ipv6, std::optional<Answer>* answer, int* calls) {
    return resolver_->Resolve(name, ipv6, [answer, calls](const Answer& numeric) {
      *answer = numeric;
      ++*calls;
    });
  }

  zq_test::TickingAgentLoop loop_;
  Names names_;
  std::unique_ptr<SinkNameResolver> resolver_ = std::make_unique<SinkNameResolver>(
      [this](const std::string& name, bool ipv6) { return names_.LookUp(name, ipv6); });
};

TEST_F(SinkNameResolverTest, AnswersComeBackThroughTheLoopOnceEach) {
  struct Case {
    const char* name;
    bool ipv6;
    Answer expected;
  } cases[] = {
      {"receiver.example.invalid", false, std::string("192.0.2.7")},
      {"receiver.example.invalid", true, std::string("2001:db8::7")},
      {"unknown.example.invalid", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.ipv6 ? " (IPv6)" : ""));
    std::optional<Answer> answer;
    int calls = 0;
    ASSERT_TRUE(Ask(c.name, c.ipv6, &answer, &calls));
    // Never from inside the request.
    EXPECT_EQ(0, calls);
    RunLoopUntil([&] { return calls > 0; }, 10s);
    ASSERT_EQ(1, calls);
    EXPECT_EQ(c.expected, *answer);
    EXPECT_EQ(0u, resolver_->Pending());
  }
  // No answer twice, however long the loop runs on.
  int ticks_before = loop_.ticks();
  RunLoopUntil([&] { return loop_.ticks() >= ticks_before + 5; }, 5s);
  EXPECT_EQ(3u, names_.asked.size());
}

TEST_F(SinkNameResolverTest, ALookUpThatNeverReturnsHoldsUpNeitherTheLoopNorAnythingButTheNamesBehindIt) {
  std::optional<Answer> hung_answer;
  int hung_calls = 0;
  ASSERT_TRUE(Ask("hung.example.invalid", false, &hung_answer, &hung_calls));
  ASSERT_TRUE(names_.gate.WaitForArrival(10s));

  // The loop ticks on at its own pace while the look-up hangs, also across
  // the moment it asks for the name behind, from an alarm as the agent asks.
  std::optional<Answer> behind_answer;
  int behind_calls = 0;
  bool behind_asked = false;
  ASSERT_TRUE(loop_.CallAfter(
      500ms, [&] { behind_asked = Ask("receiver.example.invalid", false, &behind_answer, &behind_calls); }));
  auto started = Clock::now();
  int ticks_before = loop_.ticks();
  RunLoopUntil([] { return false; }, 2s);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const int ticks = loop_.ticks() - ticks_before;
  const double pause = loop_.longest_pause().count();
  const double period = std::chrono::duration<double>(zq_test::TickingAgentLoop::kTickPeriod).count();
  printf("[ figures  ] %d ticks in %.3f s while the look-up hung, the longest pause %.3f s\n", ticks, seconds, pause);
  EXPECT_TRUE(behind_asked);
  // A tick is due every period. A loop held up by the hanging look-up would
  // not tick from the moment it asks until the window ends (1.5 s or more);
  // a loaded machine or a sanitizer delays a tick by a small part of that.
  EXPECT_LT(pause, 1.0) << "the loop went " << pause << " s without a tick; " << ticks << " ticks in " << seconds
                        << " s";
  EXPECT_GE(ticks, seconds / period / 4) << ticks << " ticks in " << seconds << " s, the longest pause " << pause
                                         << " s";
  EXPECT_EQ(0, hung_calls);
  EXPECT_EQ(0, behind_calls);
  EXPECT_EQ(2u, resolver_->Pending());
  // One look-up at a time: the name behind it was not even asked.
  EXPECT_EQ((std::vector<std::string>{"hung.example.invalid"}), names_.asked);

  names_.gate.Open();
  RunLoopUntil([&] { return hung_calls > 0 && behind_calls > 0; }, 10s);
  EXPECT_EQ(1, hung_calls);
  EXPECT_EQ(Answer(), *hung_answer);
  EXPECT_EQ(1, behind_calls);
  EXPECT_EQ(Answer("192.0.2.7"), *behind_answer);
}

TEST_F(SinkNameResolverTest, PendingLookUpsAreBounded) {
  std::optional<Answer> answer;
  int calls = 0;
  ASSERT_TRUE(Ask("hung.example.invalid", false, &answer, &calls));
  for (size_t i = 1; i < SinkNameResolver::kMostPending; ++i) {
    ASSERT_TRUE(Ask("receiver.example.invalid", false, &answer, &calls)) << i;
  }
  std::optional<Answer> refused_answer;
  int refused_calls = 0;
  EXPECT_FALSE(Ask("receiver.example.invalid", false, &refused_answer, &refused_calls));
  EXPECT_EQ(SinkNameResolver::kMostPending, resolver_->Pending());

  names_.gate.Open();
  RunLoopUntil([&] { return calls == static_cast<int>(SinkNameResolver::kMostPending); }, 20s);
  EXPECT_EQ(static_cast<int>(SinkNameResolver::kMostPending), calls);
  EXPECT_EQ(0, refused_calls);
  // Room again once answered.
  EXPECT_TRUE(Ask("receiver.example.invalid", false, &answer, &calls));
}

TEST_F(SinkNameResolverTest, TheResolverThreadSleepsWhileItHasNothingToLookUp) {
  std::optional<Answer> answer;
  int calls = 0;
  ASSERT_TRUE(Ask("receiver.example.invalid", false, &answer, &calls));
  RunLoopUntil([&] { return calls > 0; }, 10s);
  ASSERT_EQ(1, calls);
  // Past its last wake-up: it answered, then went back to wait.
  std::this_thread::sleep_for(200ms);
  long before = ContextSwitchesOf("sink_resolver");
  ASSERT_GE(before, 0) << "no thread named sink_resolver";
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(before, ContextSwitchesOf("sink_resolver")) << "the idle resolver thread woke up";
}

TEST(LookUpHostNameTest, NumericAddressesComeBackAsTheyAre) {
  // Literals only: a name would go to this machine's name servers.
  EXPECT_EQ(Answer("127.0.0.1"), LookUpHostName("127.0.0.1", false));
  EXPECT_EQ(Answer("::1"), LookUpHostName("::1", true));
}

}  // namespace

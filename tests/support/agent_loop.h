// The agent library's event loop run in a test as the agent thread runs it
// (alarms from the loop, not from a signal), with a tick every tenth of a
// second: the ticks show that the loop never waited for what a test started.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace zq_test {

class TickingAgentLoop {
 public:
  static constexpr std::chrono::milliseconds kTickPeriod{100};

  TickingAgentLoop();
  ~TickingAgentLoop();
  TickingAgentLoop(const TickingAgentLoop&) = delete;
  TickingAgentLoop& operator=(const TickingAgentLoop&) = delete;

  // Whether the tick alarm could be registered.
  bool ticking() const { return tick_alarm_ != 0; }
  int ticks() const { return ticks_; }
  // Runs the loop until `done` says so, `limit` at the most.
  void RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // The longest the last RunUntil went without a tick: from its start to the
  // first, between two, and from the last to its end. A loop held up by what
  // one of its callbacks waits for shows here, however many ticks it made
  // before and after.
  std::chrono::duration<double> longest_pause() const { return longest_pause_; }
  // Has the loop call `call` once, `delay` from now, from an alarm, as the
  // agent runs what its alarms start. False when the alarm could not be
  // registered.
  bool CallAfter(std::chrono::milliseconds delay, std::function<void()> call);

 private:
  struct Scheduled {
    std::function<void()> call;
    unsigned int alarm = 0;
  };

  static void Tick(unsigned int clientreg, void* loop);
  static void RunScheduled(unsigned int clientreg, void* scheduled);

  int ticks_ = 0;
  unsigned int tick_alarm_ = 0;
  bool running_ = false;
  std::chrono::steady_clock::time_point last_tick_;
  std::chrono::duration<double> longest_pause_{0};
  std::vector<std::unique_ptr<Scheduled>> scheduled_;
};

}  // namespace zq_test

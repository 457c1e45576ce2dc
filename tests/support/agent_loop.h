// The agent library's event loop run in a test as the agent thread runs it
// (alarms from the loop, not from a signal), with a tick every tenth of a
// second: the ticks show that the loop never waited for what a test started.
#pragma once

#include <chrono>
#include <functional>

namespace zq_test {

class TickingAgentLoop {
 public:
  TickingAgentLoop();
  ~TickingAgentLoop();
  TickingAgentLoop(const TickingAgentLoop&) = delete;
  TickingAgentLoop& operator=(const TickingAgentLoop&) = delete;

  // Whether the tick alarm could be registered.
  bool ticking() const { return tick_alarm_ != 0; }
  int ticks() const { return ticks_; }
  // Runs the loop until `done` says so, `limit` at the most.
  void RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

 private:
  static void Tick(unsigned int clientreg, void* loop);

  int ticks_ = 0;
  unsigned int tick_alarm_ = 0;
};

}  // namespace zq_test

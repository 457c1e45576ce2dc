/*
 * Drives the SNMP agent's event loop in a test, with a repeating tick alarm measuring the longest
 * gap between ticks during a run, and one-shot alarms for scheduled callbacks. RunUntil pumps the
 * loop while Tick measures gaps; the destructor unregisters any alarms not yet fired.
 */
#include "support/agent_loop.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <algorithm>

namespace zq_test {

namespace {

timeval TimevalOf(std::chrono::milliseconds delay) {
  // Splits milliseconds into seconds and microseconds: 1250 ms gives 1 s and 250000 microseconds.
  return timeval{static_cast<time_t>(delay.count() / 1000), static_cast<suseconds_t>(delay.count() % 1000 * 1000)};
}

}  // namespace

TickingAgentLoop::TickingAgentLoop() {
  // Set before registering any alarm so alarms fire from the loop's wait, not from SIGALRM.
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_ALARM_DONT_USE_SIG, 1);
  tick_alarm_ = snmp_alarm_register_hr(TimevalOf(kTickPeriod), SA_REPEAT, Tick, this);
}

TickingAgentLoop::~TickingAgentLoop() {
  if (tick_alarm_ != 0) snmp_alarm_unregister(tick_alarm_);
  for (const std::unique_ptr<Scheduled>& scheduled : scheduled_) {
    if (scheduled->alarm != 0) snmp_alarm_unregister(scheduled->alarm);
  }
}

void TickingAgentLoop::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto started = std::chrono::steady_clock::now();
  auto end = started + limit;
  last_tick_ = started;
  longest_pause_ = std::chrono::duration<double>(0);
  running_ = true;
  while (!done() && std::chrono::steady_clock::now() < end) agent_check_and_process(1);
  running_ = false;
  auto ended = std::chrono::steady_clock::now();
  // Closes the last gap, from the final tick to the run's end.
  longest_pause_ = std::max(longest_pause_, std::chrono::duration<double>(ended - last_tick_));
}

bool TickingAgentLoop::CallAfter(std::chrono::milliseconds delay, std::function<void()> call) {
  auto scheduled = std::make_unique<Scheduled>();
  scheduled->call = std::move(call);
  // The record's address stays fixed because the unique_ptr holding it moves into scheduled_.
  scheduled->alarm = snmp_alarm_register_hr(TimevalOf(delay), 0, RunScheduled, scheduled.get());
  if (scheduled->alarm == 0) return false;
  scheduled_.push_back(std::move(scheduled));
  return true;
}

void TickingAgentLoop::Tick(unsigned int, void* loop_pointer) {
  auto* loop = static_cast<TickingAgentLoop*>(loop_pointer);
  ++loop->ticks_;
  // Outside RunUntil, last_tick_ may be stale, so ticks are only counted.
  if (!loop->running_) return;
  auto now = std::chrono::steady_clock::now();
  loop->longest_pause_ = std::max(loop->longest_pause_, std::chrono::duration<double>(now - loop->last_tick_));
  loop->last_tick_ = now;
}

void TickingAgentLoop::RunScheduled(unsigned int, void* scheduled_pointer) {
  auto* scheduled = static_cast<Scheduled*>(scheduled_pointer);
  // A one-shot alarm is gone once it ran.
  scheduled->alarm = 0;
  scheduled->call();
}

}  // namespace zq_test

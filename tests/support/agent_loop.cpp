#include "support/agent_loop.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

namespace zq_test {

TickingAgentLoop::TickingAgentLoop() {
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_ALARM_DONT_USE_SIG, 1);
  tick_alarm_ = snmp_alarm_register_hr(timeval{0, 100000}, SA_REPEAT, Tick, this);
}

TickingAgentLoop::~TickingAgentLoop() {
  if (tick_alarm_ != 0) snmp_alarm_unregister(tick_alarm_);
}

void TickingAgentLoop::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) agent_check_and_process(1);
}

void TickingAgentLoop::Tick(unsigned int, void* loop) { ++static_cast<TickingAgentLoop*>(loop)->ticks_; }

}  // namespace zq_test

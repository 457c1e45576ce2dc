/*
 * Puts the test process in a fresh network namespace with its loopback up, then records this in a
 * flag. LimitTcpBuffers edits the per-namespace TCP buffer settings only once that flag is set.
 * EnterOwnNetwork also tells the port helpers that the fixed ports need no lock.
 */
#include "support/own_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/unique_fd.h"
#include "support/ports.h"

namespace zq_test {

namespace {

// Set only after every step of EnterOwnNetwork has succeeded.
bool g_in_own_network = false;

// Rewrites "min default max" with max (and default, when above it) capped.
bool CapBufferSetting(const char* path, long max_bytes, std::string* reason) {
  std::ifstream in(path);
  long low = 0;
  long initial = 0;
  long high = 0;
  if (!(in >> low >> initial >> high)) {
    *reason = std::string("cannot read ") + path;
    return false;
  }
  std::ofstream out(path);
  // The minimum stays as read. Example: 4096 16384 4194304 capped at 65536 is written as 4096
  // 16384 65536.
  out << low << ' ' << std::min(initial, max_bytes) << ' ' << max_bytes << '\n';
  // Closing first flushes the stream, so a write the kernel rejects shows in the stream state
  // checked next.
  out.close();
  if (!out) {
    *reason = std::string("cannot write ") + path;
    return false;
  }
  return true;
}

}  // namespace

bool InOwnNetwork() { return g_in_own_network; }

bool LimitTcpBuffers(long max_bytes, std::string* reason) {
  if (!InOwnNetwork()) {
    *reason =
        "the test program has no network of its own (ZQ_TEST_OWN_NETWORK is not 1), and the limits would apply to "
        "the whole machine";
    return false;
  }
  return CapBufferSetting("/proc/sys/net/ipv4/tcp_wmem", max_bytes, reason) &&
         CapBufferSetting("/proc/sys/net/ipv4/tcp_rmem", max_bytes, reason);
}

bool EnterOwnNetwork(std::string* reason) {
  if (unshare(CLONE_NEWNET) != 0) {
    *reason = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
    return false;
  }
  zq_camera_service::UniqueFd control(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  // One byte short of IFNAMSIZ, so the zeroed request keeps its terminating zero.
  strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (!control.valid() || ioctl(control.get(), SIOCGIFFLAGS, &request) != 0) {
    *reason = std::string("reading the loopback's flags: ") + strerror(errno);
    return false;
  }
  // The flags just read are kept, and only up and running are added.
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  if (ioctl(control.get(), SIOCSIFFLAGS, &request) != 0) {
    *reason = std::string("bringing the loopback up: ") + strerror(errno);
    return false;
  }
  FixedPortsAreOurs();
  g_in_own_network = true;
  return true;
}

}  // namespace zq_test

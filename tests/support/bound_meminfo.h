// A meminfo file of the test's own, bound over "/proc/meminfo" in a mount
// namespace of the service's own: the service reads the figures the test
// writes, at the path it always reads, and the machine's file never changes.
//
//   std::string why = zq_test::BoundMeminfoUnavailable();
//   if (!why.empty()) GTEST_SKIP() << why;
//   zq_test::BoundMeminfo meminfo(30000);                  // "MemAvailable: 30000 kB"
//   zq_test::ProgramCommand command = meminfo.Wrap(ZQ_SERVICE_BINARY);
//   auto service = std::make_unique<zq_test::ChildProcess>(env, command.program, command.args);
//   meminfo.SetAvailableKib(4u << 20);                     // read from the next look on
#pragma once

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/files.h"

namespace zq_test {

class BoundMeminfo {
 public:
  explicit BoundMeminfo(unsigned long long available_kib);

  // Rewrites the figures in place: the binding holds the file, not its name.
  void SetAvailableKib(unsigned long long available_kib);
  // Runs `program` (which becomes the child process itself) with this file
  // over "/proc/meminfo".
  ProgramCommand Wrap(const std::string& program) const;
  const std::string& path() const { return path_; }

 private:
  TempDir dir_{"zqmeminfo"};
  std::string path_;
};

// "" when this machine lets a test bind a file over "/proc/meminfo" in a
// mount namespace of its own; otherwise why not.
std::string BoundMeminfoUnavailable();

}  // namespace zq_test

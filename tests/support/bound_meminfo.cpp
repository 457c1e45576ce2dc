#include "support/bound_meminfo.h"

#include <unistd.h>

#include <cstdlib>

namespace zq_test {

namespace {

const char* const kUnshare = "/usr/bin/unshare";

// The kernel's first lines, in its order: readers that go by line (the SNMP
// free-memory figure is the second) find what they expect.
std::string MeminfoText(unsigned long long available_kib) {
  const std::string available = std::to_string(available_kib);
  return "MemTotal:         262144 kB\nMemFree:        " + available + " kB\nMemAvailable:   " + available +
         " kB\nBuffers:              0 kB\nCached:               0 kB\n";
}

}  // namespace

BoundMeminfo::BoundMeminfo(unsigned long long available_kib) : path_(dir_ / "meminfo") {
  SetAvailableKib(available_kib);
}

void BoundMeminfo::SetAvailableKib(unsigned long long available_kib) { WriteFile(path_, MeminfoText(available_kib)); }

ProgramCommand BoundMeminfo::Wrap(const std::string& program) const {
  ProgramCommand command;
  command.program = kUnshare;
  command.args = {"--mount", "--propagation", "private"};
  if (geteuid() != 0) command.args.push_back("--map-root-user");
  command.args.insert(command.args.end(), {"/bin/sh", "-c", "mount --bind \"$1\" /proc/meminfo && shift && exec \"$@\"", "sh",
                                           path_, program});
  return command;
}

std::string BoundMeminfoUnavailable() {
  if (access(kUnshare, X_OK) != 0) return std::string(kUnshare) + " is missing";
  BoundMeminfo probe(12345);
  ProgramCommand command = probe.Wrap("/bin/sh");
  // The wrapped shell checks that it reads the bound figure.
  command.args.insert(command.args.end(), {"-c", "grep -q \"MemAvailable: *12345 kB\" /proc/meminfo"});
  std::string line = command.program;
  for (const std::string& arg : command.args) line += " '" + arg + "'";
  line += " >/dev/null 2>&1";
  if (system(line.c_str()) != 0) return "no private mount namespace with a file bound over /proc/meminfo here";
  return "";
}

}  // namespace zq_test

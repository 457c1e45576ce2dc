#include "support/bound_meminfo.h"

#include <unistd.h>

#include <cstdlib>

namespace zq_test {

namespace {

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
  return ShellInOwnMountNamespace("mount --bind \"$1\" /proc/meminfo && shift && exec \"$@\"", {path_, program});
}

std::string BoundMeminfoUnavailable() {
  BoundMeminfo probe(12345);
  ProgramCommand command = probe.Wrap("/bin/sh");
  // The wrapped shell checks that it reads the bound figure.
  command.args.insert(command.args.end(), {"-c", "grep -q \"MemAvailable: *12345 kB\" /proc/meminfo"});
  return RunsHere(command, "no private mount namespace with a file bound over /proc/meminfo here");
}

}  // namespace zq_test

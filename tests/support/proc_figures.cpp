/*
 * Reads figures of a live process from /proc: CPU ticks from its stat line, named figures from
 * status files, and per-thread context switches from each task's status and comm. It also reads
 * the calling thread's own CPU clock. An unreadable /proc file gives -1 rather than an error;
 * ThreadCpuSeconds gives 0 when its clock fails.
 */
#include "support/proc_figures.h"

#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace zq_test {

long CpuTicks(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name (field 2) may hold blanks and parentheses: the fields
  // are counted from the last ')'.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  // Skipping the ')' and the blank after it starts the stream at field 3. For "42 (a b) S 1 ..."
  // the first field read is "S", which is why i starts at 3.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long ticks = 0;
  // Reading stops after field 15; if the text ends sooner, only the fields present are summed.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);
  }
  return ticks;
}

long StatusFigure(const std::string& status_path, const std::string& name) {
  std::ifstream status(status_path);
  std::string line;
  while (std::getline(status, line)) {
    // The match is on "name:" at the start of a line. std::stol skips the blanks after the colon
    // and stops at " kB", so "VmRSS:\t  1234 kB" gives 1234.
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

long ResidentKib(pid_t pid) { return StatusFigure("/proc/" + std::to_string(pid) + "/status", "VmRSS"); }

long PeakResidentKib(pid_t pid) { return StatusFigure("/proc/" + std::to_string(pid) + "/status", "VmHWM"); }

bool ResetPeakResident(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  // Writing 5 to clear_refs asks the kernel to reset VmHWM to the present resident set.
  clear << "5";
  clear.flush();
  // The stream state after the flush tells whether the write reached the kernel; an unopened file
  // leaves it failed.
  return static_cast<bool>(clear);
}

WakeUps CountWakeUps(pid_t pid) {
  WakeUps counted;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* directory = opendir(tasks.c_str());
  if (directory == nullptr) return counted;
  // total leaves -1 only once the task directory has opened, so a gone process keeps -1 while a
  // live one starts from 0.
  counted.total = 0;
  while (dirent* entry = readdir(directory)) {
    // Skips "." and "..", which are not threads.
    if (entry->d_name[0] == '.') continue;
    const std::string status = tasks + "/" + entry->d_name + "/status";
    // A thread that ended since the listing has no status left: it counts 0.
    long voluntary = StatusFigure(status, "voluntary_ctxt_switches");
    long involuntary = StatusFigure(status, "nonvoluntary_ctxt_switches");
    long switches = std::max(voluntary, 0L) + std::max(involuntary, 0L);
    std::ifstream name_file(tasks + "/" + entry->d_name + "/comm");
    std::string name;
    std::getline(name_file, name);
    counted.total += switches;
    // Adds one line per thread, e.g. "worker 4312: 17".
    counted.by_thread += name + " " + entry->d_name + ": " + std::to_string(switches) + "\n";
  }
  closedir(directory);
  return counted;
}

double ThreadCpuSeconds() {
  timespec now{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return 0;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace zq_test

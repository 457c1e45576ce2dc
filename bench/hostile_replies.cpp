// What a hostile reply costs the running service: each row starts the real
// binary against the fakes (heartbeats every 1 s, monitoring reports every
// 2 s, default log threshold), lets one peer answer one exchange with a
// large or costly reply, and prints the peak resident growth over the
// resident set just before it, the time from that exchange to the next
// report, and the service's CPU time over the row. Then the masking of the
// cloud key in a 2 MiB text (three kinds of text and key), timed in a
// child process of its own, the fastest of five runs.
// Goals: growth under 8 MiB per row; masking 2 MiB under 50 ms.
//
//   bench_hostile_replies [--binary PATH] [--limit S] [--row TEXT]...
//     --binary  the service program to measure (default: ZQ_BENCH_SERVICE_BINARY,
//               else the one this tree built), so an old and a new build can be compared
//     --limit   longest wait for the next report of a row, seconds (default 60)
//     --row     only the rows whose name holds TEXT (repeatable)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/secret_mask.h"
#include "bench_command_line.h"
#include "support/hostile_replies.h"

using zq_test::HostileRow;
using zq_test::HostileTarget;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr double kGrowthGoalMib = 8.0;
constexpr double kMaskGoalMs = 50.0;

const std::vector<HostileRow> kRows = {
    {"heartbeat reply of 4 MiB [0,0,...]", HostileTarget::kHeartbeat, 4 * kMiB},
    {"heartbeat reply of 60 MiB [0,0,...]", HostileTarget::kHeartbeat, 60 * kMiB},
    {"refused auth reply of 60 MiB, twice", HostileTarget::kAuthRefused, 60 * kMiB, 2},
    {"accepted auth reply of 16 MiB", HostileTarget::kAuthAccepted, 16 * kMiB},
    {"monitor report reply: 60 MiB string", HostileTarget::kMonitorReport, 60 * kMiB},
    {"private cloud reply: 60 MiB string", HostileTarget::kPrivateCloud, 60 * kMiB},
    {"log collector reply: 60 MiB string", HostileTarget::kLogCollector, 60 * kMiB},
    {"key \"x\", then heartbeat reply of 4 MiB 'x'", HostileTarget::kKeyThenHeartbeat, 4 * kMiB},
    {"auth reply with the key blank and 2 MiB of blanks", HostileTarget::kAuthBlankPadded, 2 * kMiB},
    {"rotated key holding FF FE", HostileTarget::kRotatedKey, 0},
    {"face list naming one 1 MiB image 5,000 times", HostileTarget::kFaceListRepeatingAnImage, 1 * kMiB, 5000},
};

double Mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// Milliseconds one MaskSecret call takes on `text`, run in a child so a
// call that takes minutes is cut off at `limit` instead of holding the
// benchmark; empty when cut off.
std::optional<double> TimedMask(const std::string& text, const std::string& secret, std::chrono::seconds limit) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return std::nullopt;
  pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    // Lvalues of std::string: the call compiles whether the text is taken
    // by value, by reference or as a view.
    std::string input = text;
    std::string key = secret;
    auto began = Clock::now();
    auto masked = zq_camera_service::MaskSecret(input, key);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    // The result is used, so the call cannot be left out.
    if (masked.size() == 0 && !input.empty()) ms = -ms;
    ssize_t ignored = write(pipe_fds[1], &ms, sizeof ms);
    (void)ignored;
    _exit(0);
  }
  close(pipe_fds[1]);
  if (child < 0) {
    close(pipe_fds[0]);
    return std::nullopt;
  }
  std::optional<double> result;
  auto deadline = Clock::now() + limit;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      close(pipe_fds[0]);
      return std::nullopt;
    }
    usleep(10000);
  }
  double ms = 0;
  if (read(pipe_fds[0], &ms, sizeof ms) == static_cast<ssize_t>(sizeof ms)) result = ms;
  close(pipe_fds[0]);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  zq_test::HostileRunSettings settings;
  int limit_seconds = 60;
  zq_bench::BenchCommandLine line;
  const int unreadable = zq_bench::ReadBenchCommandLine(
      argc, argv, "[--binary PATH] [--limit S] [--row TEXT]...", true, &line,
      [&](const std::string& option, const std::string& value) {
        if (option != "--limit") return false;
        limit_seconds = atoi(value.c_str());
        return limit_seconds > 0 && limit_seconds <= 3600;
      });
  if (unreadable != 0) return unreadable;
  settings.binary = line.program;
  const std::string& binary = line.program;
  settings.report_limit = std::chrono::seconds(limit_seconds);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  printf("hostile replies against %s (heartbeat every %d s, monitoring report every %d s, default log threshold)\n\n",
         binary.c_str(), settings.heartbeat_gap, settings.monitor_gap);
  printf("| what the peer sent | resident before | peak growth (goal < %.0f MiB) | held after | next report | CPU over the row "
         "| process |\n",
         kGrowthGoalMib);
  printf("|---|---|---|---|---|---|---|\n");

  int missed = 0;
  for (const HostileRow& row : kRows) {
    if (!line.Wants(row.name)) continue;
    zq_test::HostileOutcome outcome = zq_test::RunHostileRow(row, settings);
    if (!outcome.skip_reason.empty()) {
      printf("| %s | skipped: %s ||||||\n", row.name.c_str(), outcome.skip_reason.c_str());
      continue;
    }
    if (!outcome.setup_failure.empty() && !outcome.hostile_sent) {
      printf("| %s | not measured: %s ||||||\n", row.name.c_str(), outcome.setup_failure.c_str());
      fprintf(stderr, "%s\n", outcome.output_tail.c_str());
      ++missed;
      continue;
    }
    double growth = Mib(outcome.GrowthKib());
    bool met = growth < kGrowthGoalMib && outcome.seconds_to_report.has_value() && outcome.alive;
    std::string report = outcome.seconds_to_report ? std::to_string(*outcome.seconds_to_report).substr(0, 5) + " s"
                                                   : "no report within " + std::to_string(limit_seconds) + " s";
    std::string process = outcome.alive ? "alive" : "ENDED (" + outcome.exit_text + ")";
    if (row.target == HostileTarget::kRotatedKey) {
      bool strict = zq_test::ReadStoredKeysStrictly(outcome.base_config).error.empty();
      process += strict ? "; BaseConfig.json strict JSON" : "; BaseConfig.json NOT strict JSON";
      met = met && strict;
    }
    if (!met) ++missed;
    printf("| %s | %.1f MiB | %.1f MiB%s | %.1f MiB | %s | %.1f s of %.1f s | %s%s |\n", row.name.c_str(),
           Mib(outcome.baseline_kib), growth, outcome.peak_reset ? "" : " (peak since start)",
           Mib(outcome.resident_after_kib), report.c_str(), outcome.cpu_seconds, outcome.row_seconds, process.c_str(),
           met ? "" : " (MISSED)");
  }

  // Masking: the log line of a 2 MiB reply with the key in it. The worst
  // text is the key's one character, everywhere; a plainer one has a 32-byte
  // key every 100 bytes. A long key that fails only at its last character
  // costs its length at every position to a matcher that starts over.
  const std::string every_byte(2 * kMiB, 'x');
  const std::string key32 = "0123456789abcdef0123456789abcdef";
  const std::string long_key = std::string(64 * 1024, 'x') + "y";
  std::string sparse;
  while (sparse.size() + 100 <= 2 * kMiB) sparse += key32 + std::string(68, '.');
  sparse.resize(2 * kMiB, '.');
  printf("\n| masking 2 MiB (goal < %.0f ms) | time |\n|---|---|\n", kMaskGoalMs);
  struct MaskCase {
    const char* name;
    const std::string* text;
    const std::string secret;
  } cases[] = {{"key \"x\", text of 'x' only", &every_byte, "x"},
               {"32-byte key every 100 bytes", &sparse, key32},
               {"64 KiB key of 'x' then 'y', text of 'x' only", &every_byte, long_key}};
  // The fastest of a few runs: a single run shows as much of the machine's
  // other work as of the masking (one run alone ranged over 37-61 ms here).
  constexpr int kMaskRuns = 5;
  for (const MaskCase& mask : cases) {
    std::optional<double> ms = TimedMask(*mask.text, mask.secret, std::chrono::seconds(limit_seconds));
    for (int run = 1; ms && run < kMaskRuns; ++run) {
      std::optional<double> once = TimedMask(*mask.text, mask.secret, std::chrono::seconds(limit_seconds));
      ms = once ? std::min(*ms, *once) : once;
    }
    bool met = ms && *ms >= 0 && *ms < kMaskGoalMs;
    if (!met) ++missed;
    if (ms) {
      printf("| %s | %.1f ms%s |\n", mask.name, *ms, met ? "" : " MISSED");
    } else {
      printf("| %s | not done within %d s MISSED |\n", mask.name, limit_seconds);
    }
  }
  zq_bench::PrintMissedGoals(missed);
  return 0;
}

// What an upgrade download costs the running service in memory: each row
// starts the real binary against the fakes, holds the package host's answer
// back until the process has settled, then serves a package of the row's
// size (checked, staged, simulated reboot) or a reply larger than the 64 MiB
// cap (refused), and prints the peak resident growth over the resident set
// just before. Packages are made of files of at most 8 MiB of
// incompressible bytes, or of one large file and the rest, which the
// staging writes to the slot in pieces without holding it whole.
// Then the check of a package of 60,000 records (every entry present, or
// the last one missing), in this process, its CPU time the least of three
// runs.
// Goals: a package grows the process by at most its size plus 16 MiB, a
// refused reply by at most the cap plus 16 MiB; the check of 60,000 records
// under 2 s.
//
// Rows with memory short run the service with a meminfo file of their own
// bound over /proc/meminfo (30 MB available where a 48 MiB package and the
// 16 MiB staging reserve need 64 MiB): the package is refused, and the row
// prints the peak growth up to the refusal and how soon a heartbeat (every
// 2 s) goes out after it; then the figure rises and the next attempt, after
// its back-off, stages the package. Goals: refused with one line, growth at
// most 4 MiB when the length is announced and at most the figure less the
// reserve and one 4 MiB step when it is not, a heartbeat within 2 s and a
// half, the package staged once the figure rose.
//
//   bench_upgrade_download [--binary PATH] [--row TEXT]...
//     --binary  the service program to measure (default: ZQ_BENCH_SERVICE_BINARY,
//               else the one this tree built), so an old and a new build can be compared
//     --row     only the rows whose name holds TEXT (repeatable)
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_command_line.h"
#include "service/upgrade_package.h"
#include "support/install_root.h"
#include "support/log_settings.h"
#include "support/proc_figures.h"
#include "support/stdout_capture.h"
#include "support/upgrade_download.h"
#include "support/upgrade_package.h"

using zq_test::DownloadKind;
using zq_test::DownloadRow;

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr double kSlackMib = 16.0;
constexpr double kCapMib = 64.0;

// Ascending sizes: a package row reads the peak of the reaped process,
// which must stand above every earlier row's.
const std::vector<DownloadRow> kRows = {
    {"package of 16 MiB", DownloadKind::kPackage, 16 * kMiB},
    {"package of 48 MiB", DownloadKind::kPackage, 48 * kMiB},
    {"package of 48 MiB, one file of 40 MiB", DownloadKind::kPackage, 48 * kMiB, 40 * kMiB},
    {"package of 64 MiB (just under the cap)", DownloadKind::kPackage, 64 * kMiB},
    {"65 MiB reply, length announced", DownloadKind::kAnnouncedOversized, 65 * kMiB},
    {"65 MiB reply, chunked", DownloadKind::kChunkedOversized, 65 * kMiB},
};

constexpr unsigned long long kShortKib = 30000;
const std::vector<DownloadRow> kMemoryShortRows = {
    {"package of 48 MiB, memory short, length announced", DownloadKind::kPackage, 48 * kMiB, 8 * kMiB, kShortKib},
    {"package of 48 MiB, memory short, chunked", DownloadKind::kChunkedPackage, 48 * kMiB, 8 * kMiB, kShortKib},
};

double Mib(double kib) { return kib / 1024.0; }

constexpr double kCheckGoalSeconds = 2.0;

// CPU seconds of one check of `bytes` (the least of three runs: a busy
// machine can only make a run slower), and whether it gave `expected`.
double TimedCheck(const std::string& bytes, int expected, bool* as_expected) {
  zq_test::InstallRoot root;
  zq_test::ScopedLogSettings quiet(1, 3, "");
  const std::string md5 = zq_test::Md5Hex(bytes);
  double best = 1e9;
  *as_expected = true;
  for (int run = 0; run < 3; ++run) {
    std::unique_ptr<zq_camera_service::CheckedPackage> package;
    zq_test::StdoutCapture quiet_output;  // the check's lines, one per record
    double started = zq_test::ThreadCpuSeconds();
    int result = zq_camera_service::CheckUpgradePackage(bytes.data(), bytes.size(), md5, root.path(), &package);
    best = std::min(best, zq_test::ThreadCpuSeconds() - started);
    *as_expected = *as_expected && result == expected;
  }
  return best;
}

// Runs `row` when the command line wants it; nullopt when it does not, or
// when its figures cannot be used (then a row of the table says why, with
// `cells` empty cells after it, and counts as a missed goal).
std::optional<zq_test::DownloadOutcome> Measure(const DownloadRow& row, const zq_bench::BenchCommandLine& line,
                                                int cells, int* missed) {
  if (!line.Wants(row.name)) return std::nullopt;
  zq_test::DownloadOutcome outcome = zq_test::RunDownloadRow(row, line.program);
  if (outcome.failure.empty()) return outcome;
  printf("| %s | not measured: %s |%s\n", row.name.c_str(), outcome.failure.c_str(), std::string(cells, '|').c_str());
  ++*missed;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  zq_bench::BenchCommandLine line;
  const int unreadable = zq_bench::ReadBenchCommandLine(argc, argv, "[--binary PATH] [--row TEXT]...", true, &line);
  if (unreadable != 0) return unreadable;
  const std::string& program = line.program;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  printf("upgrade downloads against %s\n\n", program.c_str());
  printf("| what the package host sent | bytes | resident before | peak growth | goal | verdict | time |\n");
  printf("|---|---|---|---|---|---|---|\n");
  int missed = 0;
  for (const DownloadRow& row : kRows) {
    std::optional<zq_test::DownloadOutcome> measured = Measure(row, line, 5, &missed);
    if (!measured) continue;
    const zq_test::DownloadOutcome& outcome = *measured;
    double goal = row.kind == DownloadKind::kPackage ? static_cast<double>(outcome.package_bytes) / kMiB + kSlackMib
                                                     : kCapMib + kSlackMib;
    double growth = Mib(outcome.GrowthKib());
    std::string verdict = row.kind == DownloadKind::kPackage
                              ? (outcome.staged ? "staged, rebooted" : "NOT staged")
                              : std::string(outcome.refused ? "refused" : "NOT refused") +
                                    (outcome.abandoned ? ", abandoned" : ", kept for a retry");
    bool met = growth <= goal && (row.kind == DownloadKind::kPackage ? outcome.staged : outcome.refused);
    if (!met) ++missed;
    printf("| %s | %.2f MiB | %.1f MiB | %.1f MiB%s | <= %.1f MiB | %s | %.1f s |\n", row.name.c_str(),
           static_cast<double>(outcome.package_bytes) / kMiB, Mib(outcome.baseline_kib), growth, met ? "" : " (MISSED)",
           goal, verdict.c_str(), outcome.seconds);
  }

  // Each record is looked up among the archive's entries: through an index
  // built once, a moment; a search per record, minutes on the board.
  zq_test::UpgradePackageBuilder builder(4);
  builder.AddFile("/bin/zq_camera_service", "new program");
  for (int i = 0; i < 60000; ++i) builder.AddFile("/d" + std::to_string(i % 100) + "/f" + std::to_string(i), "x");
  const std::string whole = builder.Build();
  const std::string missing_last = builder.OmitEntry("/d99/f59999").Build();
  struct CheckCase {
    const char* name;
    const std::string& bytes;
    int result;
  } checks[] = {{"check of 60,000 records, every entry present", whole, 0},
                {"check of 60,000 records, the last entry missing", missing_last, -1}};
  printf("\n| package check (goal < %.0f s) | verdict | CPU time |\n|---|---|---|\n", kCheckGoalSeconds);
  for (const CheckCase& check : checks) {
    if (!line.Wants(check.name)) continue;
    bool as_expected = false;
    double seconds = TimedCheck(check.bytes, check.result, &as_expected);
    bool met = as_expected && seconds < kCheckGoalSeconds;
    if (!met) ++missed;
    printf("| %s | %s | %.2f s%s |\n", check.name, as_expected ? (check.result == 0 ? "passed" : "refused") : "WRONG",
           seconds, met ? "" : " (MISSED)");
  }

  printf("\n| memory short (MemAvailable %llu kB) | bytes | resident before | peak growth to the refusal | goal | "
         "refused after | heartbeat after the refusal | next attempt after | verdict |\n",
         kShortKib);
  printf("|---|---|---|---|---|---|---|---|---|\n");
  for (const DownloadRow& row : kMemoryShortRows) {
    std::optional<zq_test::DownloadOutcome> measured = Measure(row, line, 7, &missed);
    if (!measured) continue;
    const zq_test::DownloadOutcome& outcome = *measured;
    double goal = row.kind == DownloadKind::kPackage ? 4.0 : (kShortKib / 1024.0) - kSlackMib + 4.0;
    double growth = Mib(outcome.GrowthKib());
    bool refused = !outcome.refusal_line.empty();
    bool met = refused && growth <= goal && outcome.staged && outcome.reports_seconds >= 0 &&
               outcome.reports_seconds <= 2.5;
    if (!met) ++missed;
    std::string verdict = std::string(refused ? "refused" : "NOT refused") +
                          (outcome.staged ? ", staged once the figure rose" : ", NOT staged");
    printf("| %s | %.2f MiB | %.1f MiB | %.1f MiB%s | <= %.1f MiB | %.2f s | %.1f s | %.1f s | %s |\n",
           row.name.c_str(), static_cast<double>(outcome.package_bytes) / kMiB, Mib(outcome.baseline_kib), growth,
           met ? "" : " (MISSED)", goal, outcome.refusal_seconds, outcome.reports_seconds, outcome.retry_gap_seconds,
           verdict.c_str());
  }
  zq_bench::PrintMissedGoals(missed);
  return 0;
}

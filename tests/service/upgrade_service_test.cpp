/*
 * Tests UpgradeService end to end against a fake HTTP server. StartUpdate queues a URL, an install
 * root and an MD5 text. The thread started by StartService downloads each request in turn through
 * the process-wide NetService, checks the package, stages it into slot B and then calls the reboot
 * callback the fixture supplies. The callback counts reboots under a mutex and wakes any waiters,
 * so tests wait on that count instead of on fixed sleeps. The tests cover the order of log lines,
 * retries with a doubling back-off, refusals that consume their request, error statuses, oversized
 * replies, weighing against available memory, and stopping while idle or pausing.
 */
#include "service/upgrade_service.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/available_memory.h"
#include "base/lock_file.h"
#include "service/net_reply_limits.h"
#include "service/net_service.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/log_settings.h"
#include "support/stdout_capture.h"
#include "support/upgrade_package.h"
#include "fakes/http_fake_server.h"

namespace {

using namespace std::chrono_literals;
using zq_camera_service::UpgradeService;
using zq_test::HttpReply;
using zq_test::Md5Hex;
using zq_test::UpgradePackageBuilder;

class UpgradeServiceTest : public ::testing::Test {
 protected:
  // Done once per suite, before any service thread exists, because curl's global state and the
  // shared NetService serve every test.
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    zq_camera_service::NetService::GetInstance()->StartService();
  }

  // As in the package tests: a fresh root with installed major 3 and a safe-file path inside it.
  UpgradeServiceTest() {
    g_zq_safe_file_path = root_ / "safe_file";
    zq_test::PopulateRunningSlot(root_, 3);
  }
  ~UpgradeServiceTest() override { g_zq_safe_file_path.clear(); }

  // The second argument is the base pause after a failed attempt. The short default keeps retries
  // quick. The callback runs on the service's thread, so it updates the counter under the mutex.
  std::unique_ptr<UpgradeService> MakeService(std::chrono::milliseconds retry = 300ms) {
    return std::make_unique<UpgradeService>(
        [this] {
          std::lock_guard<std::mutex> lock(mutex_);
          ++reboots_;
          cond_.notify_all();
        },
        retry);
  }
  bool WaitForReboots(int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate form also sees reboots that happened before the wait began, and ignores
    // spurious wake-ups. It returns false on time-out.
    return cond_.wait_for(lock, timeout, [&] { return reboots_ >= count; });
  }
  int Reboots() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reboots_;
  }
  // Serves `package` at `path`; the MD5 text the cloud would announce.
  std::string Serve(const std::string& path, const std::string& package) {
    // Replaces whatever reply was set for this path before, which is how a failing URL later
    // starts serving a package.
    fake_.SetReply("GET", path, HttpReply::Bytes(package, "application/zip"));
    return Md5Hex(package);
  }
  static UpgradePackageBuilder Package(int major) {
    UpgradePackageBuilder builder(major);
    // The program's content names its major, so a test can read back which package was staged.
    builder.AddFile("/bin/zq_camera_service", "program v" + std::to_string(major)).Keep("/lib/libkeep.so");
    return builder;
  }

  zq_test::ScopedLogSettings log_{4, 3, ""};
  zq_test::InstallRoot root_;
  zq_test::HttpFakeServer fake_;
  std::mutex mutex_;
  std::condition_variable cond_;
  int reboots_ = 0;
};

TEST_F(UpgradeServiceTest, AnnouncedUpdateIsDownloadedStagedAndRebooted) {
  std::string package = Package(4).Build();
  std::string md5 = Serve("/packages/v4.zip", package);
  zq_test::StdoutCapture capture;
  auto service = MakeService();
  ASSERT_EQ(0, service->StartService());
  EXPECT_EQ(0, service->StartUpdate(fake_.url("/packages/v4.zip").c_str(), root_.path().c_str(), md5.c_str()));
  // A bounded wait: the test fails with the log instead of hanging if no reboot comes.
  ASSERT_TRUE(WaitForReboots(1, 20s)) << capture.Text();
  EXPECT_EQ(0, zq_test::SlotState(root_.SlotB()));
  EXPECT_EQ("program v4", zq_test::ReadFile(root_.SlotB() + "/bin/zq_camera_service"));
  // A staged package consumes its request.
  EXPECT_TRUE(service->GetUrlPool()->empty());
  ASSERT_EQ(1u, fake_.RequestCount());
  EXPECT_EQ("GET", fake_.Requests()[0].method);
  EXPECT_EQ("", fake_.Requests()[0].body);
  std::string out = capture.Text();
  // The four lines must appear in this order: start, upgrade begun, download success, and only
  // then the reboot.
  size_t begin = out.find("UpgradeService::StartUpdate\n");
  size_t upgrading = out.find("Begin upgrading...\n");
  size_t success = out.find("download upgrade SUCCESS\n");
  size_t reboot = out.find("reboot !\n");
  EXPECT_NE(std::string::npos, begin) << out;
  EXPECT_LT(begin, upgrading);
  EXPECT_LT(upgrading, success);
  EXPECT_LT(success, reboot);
  EXPECT_NE(std::string::npos, out.find("download upgrade zip url: " + fake_.url("/packages/v4.zip") + "\n"));
  EXPECT_EQ(0, service->StopService());
}

TEST_F(UpgradeServiceTest, FailedDownloadIsRetriedAfterThePauseAndHoldsTheQueue) {
  fake_.SetReply("GET", "/first.zip", HttpReply::Drop());
  std::string second_md5 = Serve("/second.zip", Package(4).Build());
  zq_test::StdoutCapture capture;
  // The real retry pause. The gap bounds below bracket it with slack for scheduling.
  auto service = MakeService(UpgradeService::kRetryDelay);
  ASSERT_EQ(0, service->StartService());
  // "00" can never equal a full MD5 digest, so this request fails its check once it is finally
  // downloaded.
  service->StartUpdate(fake_.url("/first.zip").c_str(), root_.path().c_str(), "00");
  service->StartUpdate(fake_.url("/second.zip").c_str(), root_.path().c_str(), second_md5.c_str());
  ASSERT_TRUE(fake_.WaitForRequestsTo("/first.zip", 2, 6s));
  auto attempts = fake_.RequestsTo("/first.zip");
  auto gap = attempts[1].arrival - attempts[0].arrival;
  EXPECT_GE(gap, 1900ms);
  EXPECT_LE(gap, 4000ms);
  // The queue is served in order. A failing request holds back every request behind it.
  EXPECT_EQ(0u, fake_.RequestsTo("/second.zip").size()) << "the second request waits behind the first";
  EXPECT_EQ(2u, service->GetUrlPool()->size());
  EXPECT_GE(zq_test::CountOccurrences(capture.Text(), "download upgrade ERROR\n"), 1u);

  // The package appears: the first request goes through (and is refused as
  // its MD5 is wrong), then the second is served.
  Serve("/first.zip", Package(4).Build());
  ASSERT_TRUE(WaitForReboots(1, 10s)) << capture.Text();
  EXPECT_NE(std::string::npos, capture.Text().find("download file md5 ERROR\n"));
  EXPECT_EQ(1u, fake_.RequestsTo("/second.zip").size());
  EXPECT_TRUE(service->GetUrlPool()->empty());
  service->StopService();
}

TEST_F(UpgradeServiceTest, RefusedPackagesAreConsumedWithoutReboot) {
  const std::string package = Package(4).Build();
  // An upper-cased digest is refused, since the comparison is on the exact text.
  std::string upper = Md5Hex(package);
  for (char& c : upper) c = static_cast<char>(toupper(c));
  Serve("/v4.zip", package);
  Serve("/v3.zip", Package(3).Build());
  struct Case {
    const char* name;
    std::string path;
    std::string md5;
    std::string message;
  };
  const Case cases[] = {
      {"MD5 in upper case", "/v4.zip", upper, "download file md5 ERROR\n"},
      {"MD5 with an extra character", "/v4.zip", Md5Hex(package) + "a", "download file md5 ERROR\n"},
      {"same major", "/v3.zip", Md5Hex(Package(3).Build()), "new_major:3 current_major:3, abort upgrade!\n"},
  };
  zq_test::Tree backup = zq_test::SnapshotTree(root_.SlotB());
  auto service = MakeService();
  ASSERT_EQ(0, service->StartService());
  for (const Case& c : cases) {
    // Cleared so each case counts only its own fetches.
    fake_.ClearRequests();
    zq_test::StdoutCapture capture;
    service->StartUpdate(fake_.url(c.path).c_str(), root_.path().c_str(), c.md5.c_str());
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls the captured output every 20 ms, for up to 10 s, for the case's refusal line.
    while (capture.Text().find(c.message) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(std::string::npos, capture.Text().find(c.message)) << c.name << "\n" << capture.Text();
    // Consumed: not downloaded again.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(1u, fake_.RequestCount()) << c.name;
    EXPECT_TRUE(service->GetUrlPool()->empty()) << c.name;
  }
  EXPECT_EQ(0, Reboots());
  EXPECT_EQ("", zq_test::TreeDifference(backup, zq_test::SnapshotTree(root_.SlotB())));
  service->StopService();
}

// An answer with an error status is no package, whatever its body: the
// attempt fails without a digest, the request stays, and the package the
// host serves once it is back is staged after the back-off.
TEST_F(UpgradeServiceTest, ErrorStatusIsAFailedAttemptAndThePackageFollowsAfterTheBackOff) {
  struct Case {
    const char* name;
    HttpReply first;
    int status;
  };
  const Case cases[] = {
      {"503 page", HttpReply::Bytes("<html><body>503 Service Unavailable</body></html>", "text/html", 503), 503},
      {"404 page", HttpReply::Text("<html>404 Not Found</html>", 404), 404},
      {"redirect", HttpReply::Redirect("/elsewhere.zip"), 302},
      {"500 without a body", HttpReply::Status(500), 500},
  };
  const std::string package = Package(4).Build();
  int reboots = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh path for each case, since the counter grows by one per case, so fetches from earlier
    // cases do not mix in.
    const std::string path = "/v4-" + std::to_string(reboots) + ".zip";
    // The queued answer goes to the first fetch only. The package set by Serve answers the retry.
    fake_.QueueReply("GET", path, c.first);
    std::string md5 = Serve(path, package);
    zq_test::StdoutCapture capture;
    auto service = MakeService(300ms);
    ASSERT_EQ(0, service->StartService());
    service->StartUpdate(fake_.url(path).c_str(), root_.path().c_str(), md5.c_str());
    // The fixture's counter runs across all cases, so each case waits for one more reboot than the
    // last.
    ASSERT_TRUE(WaitForReboots(++reboots, 10s)) << capture.Text();
    service->StopService();
    const std::string out = capture.Text();
    auto attempts = fake_.RequestsTo(path);
    ASSERT_EQ(2u, attempts.size());
    // 250 ms rather than the full 300 ms leaves slack for timing.
    EXPECT_GE(attempts[1].arrival - attempts[0].arrival, 250ms);
    const std::string failed = "download upgrade failed, HTTP status " + std::to_string(c.status) + ": " + fake_.url(path);
    EXPECT_EQ(1u, zq_test::CountOccurrences(out, failed)) << out;
    EXPECT_EQ(1u, zq_test::CountOccurrences(out, "download upgrade ERROR\n")) << out;
    EXPECT_EQ(1u, zq_test::CountOccurrences(out, "download upgrade SUCCESS\n")) << out;
    EXPECT_LT(out.find(failed), out.find("download upgrade SUCCESS\n"));
    // Exactly one digest line, the package's: the error page's body was never digested.
    EXPECT_EQ(1u, zq_test::CountOccurrences(out, "download file md5c: ")) << "the page was digested:\n" << out;
    EXPECT_EQ(0u, zq_test::CountOccurrences(out, "md5 ERROR")) << out;
    // The redirect is not followed, so its target is never fetched.
    EXPECT_TRUE(fake_.RequestsTo("/elsewhere.zip").empty());
  }
}

TEST_F(UpgradeServiceTest, StopEndsTheThreadWhileIdleOrPausing) {
  auto idle = MakeService();
  ASSERT_EQ(0, idle->StartService());
  auto started = std::chrono::steady_clock::now();
  // An idle service stops promptly, and a second stop also returns 0.
  EXPECT_EQ(0, idle->StopService());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(0, idle->StopService());

  fake_.SetReply("GET", "/down.zip", HttpReply::Drop());
  auto pausing = MakeService(UpgradeService::kRetryDelay);
  ASSERT_EQ(0, pausing->StartService());
  // "00" fails any digest, but the dropped reply fails before that, so the service enters its
  // pause.
  pausing->StartUpdate(fake_.url("/down.zip").c_str(), root_.path().c_str(), "00");
  ASSERT_TRUE(fake_.WaitForRequestsTo("/down.zip", 1, 5s));
  // Gives the failed attempt time to enter its pause before the stop.
  std::this_thread::sleep_for(200ms);
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(0, pausing->StopService());
  // The stop returns well within the retry pause, which the retry test shows to be at least 1900
  // ms, so the pause is cut short instead of waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  // Started again, it serves the request still queued.
  ASSERT_EQ(0, pausing->StartService());
  ASSERT_TRUE(fake_.WaitForRequestsTo("/down.zip", 2, 5s));
}

TEST_F(UpgradeServiceTest, StartUpdateNeedsAllThreeTexts) {
  auto service = MakeService();
  EXPECT_EQ(-1, service->StartUpdate(nullptr, "/root", "md5"));
  EXPECT_EQ(-1, service->StartUpdate("http://127.0.0.1:1/x", nullptr, "md5"));
  EXPECT_EQ(-1, service->StartUpdate("http://127.0.0.1:1/x", "/root", nullptr));
  EXPECT_TRUE(service->GetUrlPool()->empty());
  // With all three texts given, the request is queued even though the service was never started,
  // so nothing is fetched.
  EXPECT_EQ(0, service->StartUpdate("http://127.0.0.1:1/x", "/root", "md5"));
  EXPECT_EQ(1u, service->GetUrlPool()->size());
}

// Each failure in a row of the same URL waits twice as long as the one before.
TEST_F(UpgradeServiceTest, FailuresInARowWaitLongerAndLonger) {
  fake_.SetReply("GET", "/down.zip", HttpReply::Drop());
  zq_test::StdoutCapture capture;
  // With a 200 ms base, the three gaps must be at least 200, 400 and 800 ms, each double the one
  // before.
  auto service = MakeService(200ms);
  ASSERT_EQ(0, service->StartService());
  service->StartUpdate(fake_.url("/down.zip").c_str(), root_.path().c_str(), "00");
  // Four attempts give the three gaps checked below.
  ASSERT_TRUE(fake_.WaitForRequestsTo("/down.zip", 4, 20s)) << capture.Text();
  service->StopService();
  auto attempts = fake_.RequestsTo("/down.zip");
  const std::chrono::milliseconds least[] = {200ms, 400ms, 800ms};
  for (size_t i = 0; i < 3; ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(attempts[i + 1].arrival - attempts[i].arrival);
    EXPECT_GE(gap, least[i]) << "attempt " << i + 2;
  }
  // One line for each failure, naming the URL (the waits themselves may be
  // longer than the steps: a slow exchange counts three times over).
  std::vector<std::string> lines = zq_test::LinesWith(capture.Text(), "download upgrade retry in ");
  ASSERT_GE(lines.size(), 3u);
  for (const std::string& line : lines) {
    // Each retry line gives the pause in seconds followed by the URL.
    EXPECT_NE(std::string::npos, line.find(" s: " + fake_.url("/down.zip"))) << line;
  }
}

// A reply refused as larger than a package may be can never get smaller:
// the update is given up with one line, and the queue moves on.
TEST_F(UpgradeServiceTest, OversizedReplyAbandonsItsUpdateAndTheNextOneIsServed) {
  // Refused at its headers, which announce one byte more than a package may be.
  fake_.SetReply("GET", "/huge.zip",
                 HttpReply::Repeated("h", zq_camera_service::kMaxDownloadReplyBytes + 1, "application/zip"));
  std::string md5 = Serve("/v4.zip", Package(4).Build());
  zq_test::StdoutCapture capture;
  // A 1 s base pause, long enough to measure when the same URL is announced again below.
  auto service = MakeService(1s);
  ASSERT_EQ(0, service->StartService());
  service->StartUpdate(fake_.url("/huge.zip").c_str(), root_.path().c_str(), "00");
  service->StartUpdate(fake_.url("/v4.zip").c_str(), root_.path().c_str(), md5.c_str());
  ASSERT_TRUE(WaitForReboots(1, 30s)) << capture.Text();
  // One fetch only: an oversized reply is not retried.
  EXPECT_EQ(1u, fake_.RequestsTo("/huge.zip").size());
  const std::string abandoned =
      "download upgrade abandoned, package larger than 67108864 bytes: " + fake_.url("/huge.zip") + "\n";
  EXPECT_EQ(1u, zq_test::CountOccurrences(capture.Text(), abandoned)) << capture.Text();
  EXPECT_EQ(0u, zq_test::CountOccurrences(capture.Text(), "download upgrade retry in")) << capture.Text();
  EXPECT_TRUE(service->GetUrlPool()->empty());

  // Announced again, the same URL waits its back-off before it is fetched.
  auto announced = std::chrono::steady_clock::now();
  service->StartUpdate(fake_.url("/huge.zip").c_str(), root_.path().c_str(), "00");
  ASSERT_TRUE(fake_.WaitForRequestsTo("/huge.zip", 2, 20s)) << capture.Text();
  // Waits for the second abandonment line, so the count below sees the second attempt's line.
  capture.WaitFor(abandoned, 20s, 2);
  EXPECT_EQ(2u, zq_test::CountOccurrences(capture.Text(), abandoned));
  auto attempts = fake_.RequestsTo("/huge.zip");
  // The URL's back-off is kept after the request is abandoned, so re-announcing it does not bypass
  // the pause.
  EXPECT_GE(attempts[1].arrival - attempts[0].arrival, 1s);
  EXPECT_GE(attempts[1].arrival, announced);
  service->StopService();
}

// The download asks to be weighed against the memory left, counting what the
// check and the staging hold beside the package: with a page less than the
// package and that reserve available it is refused at its headers, with one
// line naming both figures, and the request stays; once the figure covers
// them, the next attempt stages the package. The figures are the test's own
// meminfo file, with no memory control group to read beside it.
TEST_F(UpgradeServiceTest, DownloadIsWeighedWithWhatTheStagingHoldsBesideThePackage) {
  // The reserve the service counts beside the package: the expected refusal line gives package
  // size plus this figure.
  constexpr unsigned long long kStagingReserve = 16ull << 20;
  const std::string package = Package(4).Build();
  const std::string md5 = Serve("/v4.zip", package);
  const unsigned long long needed = package.size() + kStagingReserve;
  // The kernel counts in kilobytes.
  const unsigned long long short_kib = (needed - 4096) / 1024;
  const unsigned long long enough_kib = (needed + 1023) / 1024;
  zq_test::TempDir figures("zqmemory");
  const std::string meminfo = figures / "meminfo";
  // Writes MemFree and MemAvailable with the same figure, so both read the same whichever one is
  // used.
  auto write_available = [&](unsigned long long kib) {
    zq_test::WriteFile(meminfo, "MemTotal: 4096000 kB\nMemFree: " + std::to_string(kib) +
                                    " kB\nMemAvailable: " + std::to_string(kib) + " kB\n");
  };
  write_available(short_kib);
  zq_camera_service::NetService* net = zq_camera_service::NetService::GetInstance();
  // Only the meminfo file exists. The two control-group paths do not, so the figure written here
  // is the only one the service sees.
  net->SetMemorySourcesForTest({meminfo, figures / "no-cgroup", figures / "no-cgroup-root"});
  // Restores the default memory sources when the test ends, even if an assertion returns early, so
  // later tests read the real system.
  struct SystemFigures {
    zq_camera_service::NetService* net;
    ~SystemFigures() { net->SetMemorySourcesForTest(zq_camera_service::MemorySources()); }
  } restore{net};

  const std::string url = fake_.url("/v4.zip");
  auto service = MakeService(300ms);
  // Results are recorded inside the capture's scope and checked only after the capture has ended.
  bool refused = false;
  int reboots_when_refused = -1;
  size_t queued_when_refused = 0;
  bool staged = false;
  std::string out;
  {
    // The service's lines, up to its stop.
    zq_test::StdoutCapture capture;
    // If either start fails, nothing is waited for, and the assertion on refused below reports the
    // failure with the log.
    if (service->StartService() == 0 &&
        service->StartUpdate(url.c_str(), root_.path().c_str(), md5.c_str()) == 0) {
      refused = capture.WaitFor("download upgrade refused: ", 10s);
      // Recorded at the moment of refusal: no reboot has happened and the request is still queued.
      reboots_when_refused = Reboots();
      queued_when_refused = service->GetUrlPool()->size();
      // Raising the figure lets the next attempt, after the 300 ms back-off, pass the weighing.
      write_available(enough_kib);
      staged = WaitForReboots(1, 10s);
    }
    // Stopped inside the capture's scope, so the log covers the service up to its stop.
    service->StopService();
    out = capture.Text();
  }
  ASSERT_TRUE(refused) << "a package of " << package.size() << " bytes was not refused with " << short_kib * 1024
                       << " bytes available:\n"
                       << out;
  const std::vector<std::string> lines = zq_test::LinesWith(out, "download upgrade refused: ");
  // The line names the bytes needed and short_kib times 1024 bytes available, then the URL.
  EXPECT_NE(std::string::npos, lines[0].find("Service | ERROR: download upgrade refused: " + std::to_string(needed) +
                                             " bytes needed, " + std::to_string(short_kib * 1024) +
                                             " available: " + url))
      << lines[0];
  EXPECT_EQ(0, reboots_when_refused);
  EXPECT_EQ(1u, queued_when_refused);
  ASSERT_TRUE(staged) << "not staged with " << enough_kib * 1024 << " bytes available:\n" << out;
  EXPECT_EQ("program v4", zq_test::ReadFile(root_.SlotB() + "/bin/zq_camera_service"));
  EXPECT_EQ(1u, zq_test::CountOccurrences(out, "download upgrade SUCCESS\n")) << out;
  // rfind finds the last refusal, so every refusal came before the success.
  EXPECT_LT(out.rfind("download upgrade refused: "), out.find("download upgrade SUCCESS\n")) << out;
  EXPECT_TRUE(service->GetUrlPool()->empty());
}

}  // namespace

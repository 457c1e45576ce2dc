// What the system can still give: the meminfo figure and the limits of the
// process's memory control groups, read from files laid out as the kernel
// lays them out.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/available_memory.h"
#include "support/files.h"

namespace {

using zq_camera_service::AvailableMemoryBytes;
using zq_camera_service::CgroupHeadroomBytes;
using zq_camera_service::MeminfoAvailableBytes;
using zq_camera_service::MemorySources;

constexpr unsigned long long kMiB = 1ull << 20;
const unsigned long long kNone = ~0ull;  // nullopt in the tables

// Folds nullopt into kNone so one EXPECT_EQ covers both outcomes and prints a number.
unsigned long long Or(std::optional<unsigned long long> figure) { return figure.value_or(kNone); }

TEST(AvailableMemoryTest, MeminfoGivesMemAvailableOrTheOlderEstimate) {
  struct Case {
    const char* name;
    std::string text;
    unsigned long long bytes;
  };
  // Each case overwrites the same file. The older estimate is MemFree + Buffers + Cached, 2000 +
  // 300 + 4000 = 6300 kB.
  const Case cases[] = {
      {"a kernel's file",
       "MemTotal:        1010000 kB\nMemFree:           20000 kB\nMemAvailable:      30000 kB\nBuffers:  1 kB\n",
       30000ull * 1024},
      {"before MemAvailable existed", "MemTotal: 131072 kB\nMemFree: 2000 kB\nBuffers: 300 kB\nCached: 4000 kB\n",
       6300ull * 1024},
      {"free memory only", "MemFree: 2000 kB\n", 2000ull * 1024},
      {"a key that only starts the same", "MemAvailableX: 5 kB\nMemFree: 7 kB\n", 7ull * 1024},
      {"no line break at the end", "MemAvailable: 12 kB", 12ull * 1024},
      {"figure missing", "MemAvailable: kB\nMemFree: x\n", kNone},
      {"overflowing figure", "MemAvailable: 99999999999999999999999 kB\n", kNone},
      {"empty", "", kNone},
  };
  zq_test::TempDir dir;
  for (const Case& c : cases) {
    zq_test::WriteFile(dir / "meminfo", c.text);
    EXPECT_EQ(c.bytes, Or(MeminfoAvailableBytes(dir / "meminfo"))) << c.name;
  }
  // A file that cannot be opened gives no figure, not zero.
  EXPECT_EQ(kNone, Or(MeminfoAvailableBytes(dir / "missing")));
}

// Reads the running kernel's file, so it needs Linux with /proc mounted.
TEST(AvailableMemoryTest, TheRealMeminfoHasAFigure) {
  std::optional<unsigned long long> available = MeminfoAvailableBytes("/proc/meminfo");
  ASSERT_TRUE(available.has_value());
  EXPECT_GT(*available, 0u);
}

// A control-group tree under a temporary root, as /sys/fs/cgroup holds it.
class CgroupTreeTest : public ::testing::Test {
 protected:
  void Group(const std::string& directory, const std::string& limit, unsigned long long usage,
             const std::string& stat = "") {
    // Under "memory" the v1 file names are written, elsewhere the v2 ones.
    bool v1 = directory.rfind("memory/", 0) == 0 || directory == "memory";
    zq_test::WriteFile(root_ / directory + (v1 ? "/memory.limit_in_bytes" : "/memory.max"), limit + "\n");
    zq_test::WriteFile(root_ / directory + (v1 ? "/memory.usage_in_bytes" : "/memory.current"),
                       std::to_string(usage) + "\n");
    if (!stat.empty()) zq_test::WriteFile(root_ / directory + "/memory.stat", stat);
  }
  unsigned long long Headroom(const std::string& own) {
    // Rewrites the process's membership file, so one tree serves several memberships.
    zq_test::WriteFile(dir_ / "cgroup", own);
    return Or(CgroupHeadroomBytes(dir_ / "cgroup", root_.path()));
  }

  zq_test::TempDir dir_;
  zq_test::TempDir root_;
};

TEST_F(CgroupTreeTest, Version2LimitLessUsageWithInactiveFilePagesCountedFree) {
  // 100 MiB − (60 MiB − 10 MiB of inactive_file) = 50 MiB; the anon and file lines do not count.
  Group("svc", std::to_string(100 * kMiB), 60 * kMiB, "anon 50000000\nfile 100\ninactive_file 10485760\n");
  EXPECT_EQ(50 * kMiB, Headroom("0::/svc\n"));
  // Without its stat file all usage counts.
  Group("plain", std::to_string(100 * kMiB), 60 * kMiB);
  EXPECT_EQ(40 * kMiB, Headroom("0::/plain\n"));
  // At or past the limit: nothing.
  Group("full", std::to_string(10 * kMiB), 12 * kMiB);
  EXPECT_EQ(0u, Headroom("0::/full\n"));
  Group("unlimited", "max", 60 * kMiB);
  // "max" is no limit, so there is no figure.
  EXPECT_EQ(kNone, Headroom("0::/unlimited\n"));
}

TEST_F(CgroupTreeTest, TheTightestGroupOnTheWayUpCounts) {
  Group("a", std::to_string(30 * kMiB), 25 * kMiB);
  Group("a/b", "max", 20 * kMiB);
  Group("a/b/c", std::to_string(200 * kMiB), 10 * kMiB);
  // c leaves 190 MiB, b has no limit and a leaves 30 − 25 = 5 MiB: the smallest wins.
  EXPECT_EQ(5 * kMiB, Headroom("0::/a/b/c\n"));
  // A trailing slash names the same group.
  EXPECT_EQ(5 * kMiB, Headroom("0::/a/b/c/\n"));
  // A group without files of its own (the root of the hierarchy) is passed by.
  EXPECT_EQ(5 * kMiB, Headroom("0::/a/b/c/gone\n"));
  // The root has no limit files, so nothing bounds it.
  EXPECT_EQ(kNone, Headroom("0::/\n"));
}

TEST_F(CgroupTreeTest, Version1MemoryHierarchyAlsoBesideOtherControllers) {
  // v1 writes its "no limit" as a number just under 2^63.
  Group("memory", "9223372036854771712", 900 * kMiB);
  Group("memory/svc", std::to_string(64 * kMiB), 40 * kMiB, "cache 1\ntotal_inactive_file 8388608\ninactive_file 1\n");
  // Only the memory controller's line counts. total_inactive_file is the figure subtracted, 64 −
  // (40 − 8) = 32 MiB, and the parent's near-2^63 limit bounds nothing.
  EXPECT_EQ(32 * kMiB, Headroom("12:pids:/svc\n4:memory:/svc\n0::/\n"));
  EXPECT_EQ(32 * kMiB, Headroom("4:cpu,memory:/svc\n"));
  // "memoryx" is not the memory controller.
  EXPECT_EQ(kNone, Headroom("4:cpu,memoryx:/svc\n"));
  Group("memory/wide", "9223372036854771712", 40 * kMiB);
  EXPECT_EQ(kNone, Headroom("4:memory:/wide\n"));
  // Both hierarchies: the tighter one.
  Group("svc", std::to_string(50 * kMiB), 30 * kMiB);
  // v2 leaves 50 − 30 = 20 MiB and v1 leaves 32 MiB; the smaller wins.
  EXPECT_EQ(20 * kMiB, Headroom("0::/svc\n4:memory:/svc\n"));
}

TEST_F(CgroupTreeTest, LinesThatAreNoGroupAreSkipped) {
  Group("svc", std::to_string(50 * kMiB), 30 * kMiB);
  // Malformed lines and a relative path are skipped; the last line counts even without a line
  // break.
  EXPECT_EQ(20 * kMiB, Headroom("garbage\n0:\n4:memory:relative\n\n0::/svc"));
  EXPECT_EQ(kNone, Headroom(""));
  // A missing membership file gives no figure.
  EXPECT_EQ(kNone, Or(CgroupHeadroomBytes(dir_ / "missing", root_.path())));
}

TEST_F(CgroupTreeTest, AvailableIsTheSmallerFigure) {
  Group("svc", std::to_string(50 * kMiB), 30 * kMiB);
  zq_test::WriteFile(dir_ / "cgroup", "0::/svc\n");
  MemorySources sources{dir_ / "meminfo", dir_ / "cgroup", root_.path()};
  zq_test::WriteFile(dir_ / "meminfo", "MemAvailable: 1048576 kB\n");
  // 1 GiB from meminfo against the group's 20 MiB.
  EXPECT_EQ(20 * kMiB, Or(AvailableMemoryBytes(sources)));
  zq_test::WriteFile(dir_ / "meminfo", "MemAvailable: 10240 kB\n");
  // Here meminfo's 10 MiB is the smaller figure.
  EXPECT_EQ(10 * kMiB, Or(AvailableMemoryBytes(sources)));
  zq_test::WriteFile(dir_ / "cgroup", "0::/elsewhere\n");
  // A group without files leaves meminfo's figure alone.
  EXPECT_EQ(10 * kMiB, Or(AvailableMemoryBytes(sources)));
  zq_test::WriteFile(dir_ / "meminfo", "");
  // With no meminfo figure and no group figure, there is none.
  EXPECT_EQ(kNone, Or(AvailableMemoryBytes(sources)));
}

}  // namespace

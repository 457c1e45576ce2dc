#include "base/utils.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <net/if_arp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "support/log_settings.h"
#include "support/stdout_capture.h"

namespace {

using zq_camera_service::Utils;

TEST(StringFormat, FormatsTextsOfAnyLength) {
  std::string big(5000, 'q');
  EXPECT_EQ(big, Utils::StringFormat("%s", big.c_str()));
  const char* empty_format = "";
  EXPECT_EQ("", Utils::StringFormat(empty_format));
  EXPECT_EQ("a-12-b", Utils::StringFormat("a-%d-%s", 12, "b"));
  EXPECT_EQ("ab", Utils::StringFormat("ab%ccd", 0));  // ends at the NUL
  std::string exact(7, 'z');  // exactly twice the format's length minus one
  EXPECT_EQ("<" + exact + ">", Utils::StringFormat("<%s>", exact.c_str()));
}

TEST(Str2Int, ReadsLikeAtoi) {
  struct Case {
    std::string text;
    int value;
  };
  const Case cases[] = {{"42abc", 42}, {"abc", 0}, {" -7", -7}, {"+5", 5}, {"", 0},
                        {"0", 0},      {"\t12", 12}, {"99999999999", 2147483647}, {"-99999999999", -2147483647 - 1}};
  for (const Case& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(c.value, Utils::Str2Int(text)) << "'" << c.text << "'";
  }
}

TEST(Int2Str, DecimalWithoutPadding) {
  EXPECT_EQ("-15", Utils::Int2Str(-15));
  EXPECT_EQ("0", Utils::Int2Str(0));
  EXPECT_EQ("2147483647", Utils::Int2Str(2147483647));
  EXPECT_EQ("-2147483648", Utils::Int2Str(-2147483647 - 1));
}

TEST(GetTimeStamp, CurrentUnixSeconds) {
  long long before = time(nullptr);
  long long stamp = atoll(Utils::GetTimeStamp().c_str());
  long long after = time(nullptr);
  EXPECT_LE(before, stamp);
  EXPECT_GE(after, stamp);
}

std::string StatusWithFigure(int figure) {
  std::string text;
  for (int i = 1; i <= 12; ++i) text += "Line" + std::to_string(i) + ":\t" + std::to_string(i) + "\n";
  return text + "VmRSS:\t" + std::to_string(figure) + " kB\n";
}

TEST(CheckMemory, LogsOnlyChangesAndTracksTheLargestFigure) {
  zq_test::ScopedLogSettings settings(3, 3, "");
  Utils::ResetMemoryCountersForTest();
  zq_test::StdoutCapture capture;
  EXPECT_TRUE(Utils::CheckMemoryFromStatusText("tag", StatusWithFigure(500)));
  EXPECT_FALSE(Utils::CheckMemoryFromStatusText("tag", StatusWithFigure(500)));
  EXPECT_TRUE(Utils::CheckMemoryFromStatusText("down", StatusWithFigure(300)));
  EXPECT_FALSE(Utils::CheckMemoryFromStatusText("short", "only\nthree\nlines\n"));
  EXPECT_EQ("Service | INFO: [memcheck] tag 500 kB 500 kB max: 500 kB\n"
            "Service | INFO: [memcheck] down 300 kB -200 kB max: 500 kB\n",
            capture.Text());
}

// The figure of the 13th line of this process's status file, read here the
// way the kernel lays it out; -1 when that line holds no figure.
int StatusLineFigure() {
  std::ifstream status("/proc/" + std::to_string(getpid()) + "/status");
  std::string line;
  for (int i = 0; i < 13; ++i) {
    if (!std::getline(status, line)) return -1;
  }
  char word[64];
  int figure = -1;
  return sscanf(line.c_str(), "%63s %d", word, &figure) == 2 ? figure : -1;
}

TEST(CheckMemory, ReadsThisProcessStatusFile) {
  zq_test::ScopedLogSettings settings(3, 3, "");
  Utils::ResetMemoryCountersForTest();
  const int before = StatusLineFigure();
  std::string out;
  {
    zq_test::StdoutCapture capture;
    Utils::CheckMemory("self");
    out = capture.Text();
  }
  const int after = StatusLineFigure();
  ASSERT_GT(before, 0);
  // The first figure since the reset is its own change and the largest one.
  // Whatever field the kernel puts on that line may move during the call:
  // the figure is the one read just before or just after.
  auto line = [](int figure) {
    const std::string kb = std::to_string(figure) + " kB";
    return "Service | INFO: [memcheck] self " + kb + " " + kb + " max: " + kb + "\n";
  };
  EXPECT_TRUE(out == line(before) || out == line(after)) << out << "expected " << line(before);
}

// A thread in a network namespace of its own, where the only interface is
// the loopback; false (with the reason) when the machine does not allow it.
bool InOwnNetwork(const std::function<void()>& body, std::string* why) {
  bool entered = false;
  std::thread thread([&] {
    // A namespace belongs to the thread that made it: the rest of the
    // process keeps the machine's network, and the namespace goes with the thread.
    if (unshare(CLONE_NEWNET) != 0) {
      *why = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
      return;
    }
    entered = true;
    body();
  });
  thread.join();
  return entered;
}

// Renames the loopback of the calling thread's namespace and, where the
// kernel lets it, gives it `address`; the address it has afterwards, or ""
// with the reason when the rename is not carried out (qemu-user does not
// translate that ioctl: the device build's unit tests run under it).
std::string LoopbackAsEth0(const unsigned char (&address)[6], std::string* why) {
  zq_camera_service::UniqueFd control(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  strncpy(request.ifr_newname, "eth0", IFNAMSIZ - 1);
  if (ioctl(control.get(), SIOCSIFNAME, &request) != 0) {
    const int error = errno;
    if (error == ENOSYS) {
      *why = std::string("SIOCSIFNAME: ") + strerror(error);
      return "";
    }
    ADD_FAILURE() << "SIOCSIFNAME: " << strerror(error);
  }
  request = ifreq{};
  strncpy(request.ifr_name, "eth0", IFNAMSIZ - 1);
  request.ifr_hwaddr.sa_family = ARPHRD_LOOPBACK;
  memcpy(request.ifr_hwaddr.sa_data, address, sizeof address);
  ioctl(control.get(), SIOCSIFHWADDR, &request);  // older kernels keep the loopback's zeros
  request = ifreq{};
  strncpy(request.ifr_name, "eth0", IFNAMSIZ - 1);
  EXPECT_EQ(0, ioctl(control.get(), SIOCGIFHWADDR, &request)) << strerror(errno);
  char text[18];
  const auto* bytes = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
  snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
           bytes[5]);
  return text;
}

TEST(GetMac, MissingInterfaceLeavesOutputUnchanged) {
  std::string mac = "unchanged";
  int rc = 0;
  std::string why;
  if (!InOwnNetwork([&] { rc = Utils::GetMac(mac); }, &why)) GTEST_SKIP() << why;
  EXPECT_EQ(-1, rc);
  EXPECT_EQ("unchanged", mac);
}

TEST(GetMac, ReadsTheAddressOfEth0) {
  const unsigned char address[6] = {0x0a, 0xbc, 0xde, 0xf0, 0x12, 0x34};
  std::string has;
  std::string mac = "unchanged";
  int rc = -2;
  std::string why;
  std::string not_renamed;
  auto body = [&] {
    has = LoopbackAsEth0(address, &not_renamed);
    if (not_renamed.empty()) rc = Utils::GetMac(mac);
  };
  if (!InOwnNetwork(body, &why)) GTEST_SKIP() << why;
  if (!not_renamed.empty()) GTEST_SKIP() << "the loopback cannot be renamed eth0 here: " << not_renamed;
  EXPECT_EQ(0, rc);
  // Lower-case digits: the kernel took the address, or kept the loopback's zeros.
  EXPECT_TRUE(has == "0a:bc:de:f0:12:34" || has == "00:00:00:00:00:00") << has;
  EXPECT_EQ(has, mac);
}

TEST(DocumentToString, FourSpacePrettyText) {
  rapidjson::Document document;
  document.Parse("{\"a\":1,\"b\":[true,\"x\"],\"c\":{}}");
  EXPECT_EQ("{\n    \"a\": 1,\n    \"b\": [\n        true,\n        \"x\"\n    ],\n    \"c\": {}\n}",
            Utils::DocumentToString(document));
}

}  // namespace

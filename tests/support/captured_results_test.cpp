// A result reached while standard output is captured still reaches the
// test's output with its reason, once. Each case runs this program again
// with one planted test: the planted tests exist only in that copy (their
// environment variable is set only there), so the suite never lists them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/stdout_capture.h"

namespace {

using namespace std::chrono_literals;

const char* const kPlantedVariable = "ZQ_TEST_PLANTED_RESULTS";

struct Planted {
  const char* name;
  void (*body)();
  int status;                  // the planted program's exit status
  // GoogleTest's shape of the result on standard output: a line with the
  // location ("file:line:") and the kind, then the message's lines.
  const char* location;
  const char* kind;
  const char* message;
  const char* reason;  // the part of the message the test wrote
  size_t times;        // how often the reason reaches standard output
};

const Planted kPlanted[] = {
    {"FailureInCapture",
     [] {
       zq_test::StdoutCapture capture;
       ADD_FAILURE_AT("planted.cpp", 11) << "reason one";
     },
     1, "planted.cpp:11:", "Failure", "Failed\nreason one", "reason one", 1},
    {"FatalFailureInCapture",
     [] {
       zq_test::StdoutCapture capture;
       GTEST_FAIL_AT("planted.cpp", 12) << "reason two";
     },
     1, "planted.cpp:12:", "Failure", "Failed\nreason two", "reason two", 1},
    {"SkipInCapture",
     [] {
       zq_test::StdoutCapture capture;
       GTEST_SKIP() << "reason three";
     },
     0, __FILE__ ":", "Skipped", "reason three", "reason three", 1},
    // The innermost capture holds GoogleTest's own text; the standard output
    // from before the outermost gets the reason.
    {"FailureInNestedCaptures",
     [] {
       zq_test::StdoutCapture outer;
       zq_test::StdoutCapture errors(2);
       zq_test::StdoutCapture inner;
       ADD_FAILURE_AT("planted.cpp", 14) << "reason four";
     },
     1, "planted.cpp:14:", "Failure", "Failed\nreason four", "reason four", 1},
    // Standard output is not captured: GoogleTest's text gets there itself.
    {"FailureInStandardErrorCapture",
     [] {
       zq_test::StdoutCapture errors(2);
       ADD_FAILURE_AT("planted.cpp", 15) << "reason five";
     },
     1, "planted.cpp:15:", "Failure", "Failed\nreason five", "reason five", 1},
    {"FailureAfterTheCaptureEnded",
     [] {
       { zq_test::StdoutCapture capture; }
       ADD_FAILURE_AT("planted.cpp", 16) << "reason six";
     },
     1, "planted.cpp:16:", "Failure", "Failed\nreason six", "reason six", 1},
    {"PassInCapture",
     [] {
       zq_test::StdoutCapture capture;
       EXPECT_EQ(1, 1) << "reason seven";
     },
     0, "", "", "", "reason seven", 0},
};

void PrintTo(const Planted& planted, std::ostream* out) { *out << planted.name; }

class PlantedTest : public testing::Test {
 public:
  explicit PlantedTest(void (*body)()) : body_(body) {}
  void TestBody() override { body_(); }

 private:
  void (*body_)();
};

[[maybe_unused]] const bool g_planted = [] {
  if (getenv(kPlantedVariable) == nullptr) return false;
  for (const Planted& planted : kPlanted) {
    testing::RegisterTest("Planted", planted.name, nullptr, nullptr, __FILE__, __LINE__,
                          [body = planted.body]() -> testing::Test* { return new PlantedTest(body); });
  }
  return true;
}();

std::string ThisProgram() {
  char path[4096] = {0};
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
}

// The words that run `program`: itself, or under an emulator the emulator
// with it (an emulated program cannot exec one of its own architecture).
std::vector<std::string> ThroughTheEmulator(const std::string& program) {
  std::vector<std::string> words;
#ifdef ZQ_TEST_EMULATOR
  const std::string emulator = ZQ_TEST_EMULATOR;
  size_t start = 0;
  for (size_t bar = emulator.find('|'); bar != std::string::npos; bar = emulator.find('|', start)) {
    words.push_back(emulator.substr(start, bar - start));
    start = bar + 1;
  }
  words.push_back(emulator.substr(start));
#endif
  words.push_back(program);
  return words;
}

class CapturedResultsTest : public testing::TestWithParam<Planted> {};

TEST_P(CapturedResultsTest, ReasonReachesTheOutputOnce) {
  const Planted& planted = GetParam();
  zq_test::Env env{{kPlantedVariable, "1"}};
  for (const char* passed_on : {"TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (getenv(passed_on) != nullptr) env[passed_on] = getenv(passed_on);
  }
  const std::string program = ThisProgram();
  ASSERT_FALSE(program.empty());
  std::vector<std::string> command = ThroughTheEmulator(program);
  command.push_back(std::string("--gtest_filter=Planted.") + planted.name);
  const std::string first = command.front();
  command.erase(command.begin());
  zq_test::ChildProcess run(env, first, command);
  const std::optional<int> status = run.WaitForExit(60s);
  ASSERT_TRUE(status.has_value()) << "the planted test did not end";
  const std::string output = run.Stdout();
  EXPECT_EQ(planted.status, *status) << output << run.Stderr();
  // The planted test ran: a filter that matches nothing ends with status 0.
  EXPECT_EQ(1u, zq_test::CountOccurrences(output, "[ RUN      ] Planted." + std::string(planted.name))) << output;
  EXPECT_EQ(planted.times, zq_test::CountOccurrences(output, planted.reason)) << output;
  if (planted.times == 0) return;

  const size_t message_at = output.find(std::string("\n") + planted.message + "\n");
  ASSERT_NE(std::string::npos, message_at) << "no line of its own holds the message:\n" << output;
  const size_t header_at = message_at == 0 ? 0 : output.rfind('\n', message_at - 1) + 1;
  const std::string header = output.substr(header_at, message_at - header_at);
  const std::string kind = std::string(": ") + planted.kind;
  EXPECT_EQ(0u, header.rfind(planted.location, 0)) << header << "\n---\n" << output;
  EXPECT_TRUE(header.size() >= kind.size() && header.compare(header.size() - kind.size(), kind.size(), kind) == 0)
      << header << "\n---\n" << output;
}

INSTANTIATE_TEST_SUITE_P(PlantedResults, CapturedResultsTest, testing::ValuesIn(kPlanted),
                         [](const testing::TestParamInfo<Planted>& info) { return std::string(info.param.name); });

}  // namespace

#include "support/captured_results.h"

#include <gtest/gtest.h>

#include <string>

#include "support/stdout_capture.h"

namespace zq_test {

namespace {

class ResultsPastStdoutCapture : public testing::EmptyTestEventListener {
 public:
  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (result.type() == testing::TestPartResult::kSuccess) return;
    const std::string where = result.file_name() == nullptr ? std::string("unknown file")
                              : result.line_number() < 0
                                  ? std::string(result.file_name())
                                  : std::string(result.file_name()) + ":" + std::to_string(result.line_number());
    const char* kind = result.type() == testing::TestPartResult::kSkip ? "Skipped" : "Failure";
    // Nothing is written while no capture is active: the default printer's
    // text then reaches standard output itself.
    WritePastStdoutCapture(where + ": " + kind + "\n" + result.message() + "\n");
  }
};

}  // namespace

void ShowResultsPastStdoutCapture() {
  // Owned by GoogleTest's list of listeners from here on.
  testing::UnitTest::GetInstance()->listeners().Append(new ResultsPastStdoutCapture);
}

}  // namespace zq_test

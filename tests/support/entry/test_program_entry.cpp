// Linked into every test program: what its tests start and make ends with
// it, however it ends (see support/leftovers.h), and a failure inside a
// capture of standard output still says why (support/captured_results.h).
// Before main, so before any test or thread.
#include "support/captured_results.h"
#include "support/leftovers.h"

namespace {

[[maybe_unused]] const bool g_leftovers_end_with_program = [] {
  zq_test::EndLeftoversWithThisProgram();
  return true;
}();

[[maybe_unused]] const bool g_results_past_capture = [] {
  zq_test::ShowResultsPastStdoutCapture();
  return true;
}();

}  // namespace

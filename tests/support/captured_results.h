// GoogleTest prints why an assertion failed (or a test skipped) on standard
// output at the moment it happens; inside a StdoutCapture that text lands in
// the capture's file, and the test's log would show "[  FAILED  ]" alone.
// Once shown, every failed or skipped result reached while standard output
// is captured is also written, in GoogleTest's own shape ("file:line:
// Failure" and the message), to the standard output from before the capture.
#pragma once

namespace zq_test {

// Adds the listener that does so to this program's test events; once is
// enough (tests/support/entry/ does it for every test program).
void ShowResultsPastStdoutCapture();

}  // namespace zq_test
